#include "db/db.hpp"

#include <sqlite3.h>

#include <array>

#include "util/log.hpp"

namespace quil::db {
namespace {

constexpr std::array<std::string_view, 17> kMigrationTables = {
    "users",          "notes",           "meetings",         "segments",
    "entities",       "knowledge",       "meeting_tags",     "insight_results",
    "sentinel_watches", "sentinel_signals", "automation_rules", "sentinel_signals_local_cache",
    "byod_doc_sections", "follow_up_failures", "meeting_failures", "audit_log",
    "automation_run_log",
};

constexpr std::array<std::string_view, 40> kMigrationColumns = {
    "full_name",         "project",          "meeting_type",         "participants",
    "audio_retention_days", "updated_at",    "is_edited",            "words_json",
    "watch_type",        "language",         "post_created_at",      "open_topics",
    "aliases",           "action_type",      "action_config",        "video_path",
    "video_duration_sec", "video_size_bytes", "r2_video_key",        "video_expires_at",
    "video_upload_status", "followup_draft_at", "attendee_emails",   "organizer",
    "version",           "device_id",        "fields_updated_at",    "sync_id",
    "deleted_at",        "conditions_json",  "actions_json",         "crm_url",
    "user_notes",        "source",           "records_json",         "workspace_rule_id",
    "title_set_by_user", "parent_block_id",    "kind",                 "details",
};

// The one table of the floor: the preference rows every module keeps its
// settings in (db/preference_rows.hpp). Every other table is its module's
// (its create_tables), made when the application opens the store.
constexpr std::string_view kPreferencesTable = R"SQL(
CREATE TABLE IF NOT EXISTS preferences (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)SQL";

constexpr std::string_view kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-20000;";

template <size_t N>
bool allowed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Result<void> apply_schema_in(Connection& conn, Transaction::Mode mode) {
  auto tx = Transaction::begin(conn, mode);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = conn.exec_batch(kPreferencesTable); !done) return done;
  return tx->commit();
}

// Every thread of the program opens the store with this while the
// application may be creating its modules' tables: inside one transaction
// no other connection changes the schema between two of these statements
// (which SQLite reports as "no such table" or "database schema has
// changed"), and a failure leaves the file as it was for the next open to
// retry. The statements run first in a read transaction: on an up-to-date
// store none of them writes, so the opening takes no write lock and never
// waits behind another connection's writes (the commands that open a
// connection per call do so while a long background writer holds the lock
// batch after batch). When one has to write and another connection holds
// the lock, SQLite refuses that read transaction's write at once; they then
// run again under the write lock, waiting for it.
Result<void> apply_schema(Connection& conn) {
  auto read_first = apply_schema_in(conn, Transaction::Mode::Deferred);
  if (read_first || (read_first.error().code & 0xff) != SQLITE_BUSY) return read_first;
  return apply_schema_in(conn, Transaction::Mode::Immediate);
}

}  // namespace

Result<Connection> init_db(const std::filesystem::path& dir) {
  auto conn = Connection::open((dir / kDbFileName).string());
  if (!conn) return conn;
  (void)conn->exec_batch(kPragmas);  // a failed pragma leaves a slower, still correct store
  if (auto done = apply_schema(*conn); !done) {
    util::logger("quil::db")->error("init_db failed: {}", done.error().message());
    return std::unexpected(done.error());  // conn closes as it goes out of scope
  }
  return conn;
}

Result<void> validate_sql_identifier(std::string_view name) {
  if (name.empty()) return std::unexpected(DbError::invalid_argument("SQL identifier must not be empty"));
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return std::unexpected(
          DbError::invalid_argument(fmt::format("SQL identifier contains invalid characters: {}", name)));
    }
  }
  return {};
}

Result<void> migrate_add_column(Connection& conn, std::string_view table, std::string_view column,
                                std::string_view definition) {
  if (!allowed(kMigrationTables, table)) {
    return std::unexpected(DbError::invalid_argument(fmt::format("unknown migration table: {}", table)));
  }
  if (!allowed(kMigrationColumns, column)) {
    return std::unexpected(DbError::invalid_argument(fmt::format("unknown migration column: {}", column)));
  }
  std::string_view rest = definition;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view type_word = rest.substr(0, end);
  for (std::string_view name : {table, column, type_word}) {
    if (auto ok = validate_sql_identifier(name); !ok) return ok;
  }

  auto info = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!info) return std::unexpected(info.error());
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (info->column_type(1) == 3 /* SQLITE_TEXT */ && info->column_text(1) == column) return {};
  }
  return conn.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, definition));
}

Result<void> copy_log_into_store(Connection& conn) { return conn.copy_log(kLogPagesBeforeStartingOver); }

bool sqlite_table_exists(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare_cached("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return false;
  (*stmt)->bind(1, table);
  auto row = (*stmt)->step();
  return row && *row;
}

std::expected<StoreFile, CommandError> store_file(DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, fmt::format("DB lock poisoned: {}", held.error().message())});
  const char* name = sqlite3_db_filename((*held)->raw(), "main");
  if (name == nullptr || *name == '\0') {
    return std::unexpected(CommandError{ErrorKind::Storage, "DB has no file path (in-memory?)"});
  }
  return StoreFile{name, (*held)->field_key()};
}

std::string lock_error_text(const util::LockError& error) { return "Lock error: " + error.message(); }

CommandError lock_error(const util::LockError& error) { return CommandError{ErrorKind::Storage, lock_error_text(error)}; }

}  // namespace quil::db
