#include "db/db.hpp"

#include <sqlite3.h>

#include <array>

#include "db/protected_text.hpp"
#include "db/schema.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::db {
namespace {

constexpr std::array<std::string_view, 16> kMigrationTables = {
    "users",          "notes",           "meetings",         "segments",
    "entities",       "knowledge",       "meeting_tags",     "insight_results",
    "sentinel_watches", "sentinel_signals", "automation_rules", "sentinel_signals_local_cache",
    "byod_doc_sections", "follow_up_failures", "meeting_failures", "audit_log",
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

struct Migration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Run after the base schema; each adds a column that older files lack.
constexpr Migration kMigrationsFirst[] = {
    {"users", "full_name", "TEXT"},
    {"meetings", "project", "TEXT"},
    {"meetings", "meeting_type", "TEXT DEFAULT 'generic'"},
    {"meetings", "participants", "TEXT"},
    {"meetings", "attendee_emails", "TEXT"},
    {"meetings", "organizer", "TEXT"},
    {"meetings", "audio_retention_days", "INTEGER DEFAULT 7"},
    {"meetings", "updated_at", "TIMESTAMP"},
    {"segments", "is_edited", "INTEGER DEFAULT 0"},
    {"segments", "words_json", "TEXT"},
    {"sentinel_watches", "watch_type", "TEXT NOT NULL DEFAULT 'topic'"},
    {"sentinel_signals", "language", "TEXT"},
    {"sentinel_signals_local_cache", "post_created_at", "TEXT"},
    {"notes", "open_topics", "TEXT"},
    {"meetings", "version", "INTEGER NOT NULL DEFAULT 1"},
    {"meetings", "device_id", "TEXT"},
    {"notes", "updated_at", "TEXT"},
    {"notes", "fields_updated_at", "TEXT"},
    {"segments", "updated_at", "TEXT"},
    {"segments", "sync_id", "TEXT"},
};

// Run after the segment back-fill and the device-sync watermark table.
constexpr Migration kMigrationsSecond[] = {
    {"entities", "aliases", "TEXT"},
    {"entities", "crm_url", "TEXT"},
    {"automation_rules", "action_type", "TEXT NOT NULL DEFAULT 'insight'"},
    {"automation_rules", "action_config", "TEXT NOT NULL DEFAULT '{}'"},
    {"automation_rules", "conditions_json", "TEXT NOT NULL DEFAULT ''"},
    {"automation_rules", "actions_json", "TEXT NOT NULL DEFAULT ''"},
    {"automation_rules", "workspace_rule_id", "TEXT"},
};

// Run after the partial unique index on workspace_rule_id.
constexpr Migration kMigrationsThird[] = {
    {"insight_results", "records_json", "TEXT NOT NULL DEFAULT ''"},
    {"meetings", "video_path", "TEXT"},
    {"meetings", "video_duration_sec", "INTEGER"},
    {"meetings", "video_size_bytes", "INTEGER"},
    {"meetings", "r2_video_key", "TEXT"},
    {"meetings", "video_expires_at", "TIMESTAMP"},
    {"meetings", "video_upload_status", "TEXT"},
    {"meetings", "followup_draft_at", "TEXT"},
    {"meetings", "deleted_at", "TEXT"},
    {"meetings", "user_notes", "TEXT"},
    {"meetings", "source", "TEXT"},
    // 1 once the user typed the title: generated titles no longer replace it.
    {"meetings", "title_set_by_user", "INTEGER NOT NULL DEFAULT 0"},
    // The block a scanned section sits in, which appends after it must name.
    {"byod_doc_sections", "parent_block_id", "TEXT"},
};

constexpr std::string_view kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-20000;";

template <size_t N>
bool allowed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

template <size_t N>
Result<void> run_migrations(Connection& conn, const Migration (&migrations)[N]) {
  for (const Migration& m : migrations) {
    if (auto done = migrate_add_column(conn, m.table, m.column, m.definition); !done) return done;
  }
  return {};
}

// The old minutes index is replaced in one transaction, so a failure midway
// leaves the old index in place (and the next open retries) instead of an
// empty index that the shape probe would accept for good.
Result<void> rebuild_minutes_fts_if_old(Connection& conn) {
  bool current = false;
  if (auto probe = conn.prepare(schema::kMinutesFtsShapeProbe)) {
    auto row = probe->step();
    current = row && *row && probe->column_int(0) > 0;
  }
  if (current) return {};
  auto tx = Savepoint::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = conn.exec_batch(schema::kMinutesFtsRebuild); !done) return done;
  // The refill copied every summary; encrypted ones must not stay in the index.
  if (ProtectedText(conn, ProtectedColumn::NotesSummary).has_nonce_column()) {
    if (auto done = clear_encrypted_minutes_content(conn); !done) return done;
  }
  return tx->release();
}

// The knowledge index made with the default tokenizer is replaced the same
// way: in one transaction, so a failure keeps the old index for a retry.
Result<void> rebuild_knowledge_fts_if_old(Connection& conn) {
  bool current = false;
  if (auto probe = conn.prepare(schema::kKnowledgeFtsShapeProbe)) {
    auto row = probe->step();
    current = row && *row && probe->column_int(0) > 0;
  }
  if (current) return {};
  auto tx = Savepoint::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = conn.exec_batch(schema::kKnowledgeFtsRebuild); !done) return done;
  return tx->release();
}

// The fixed failure warnings earlier versions wrote as a meeting's title,
// with the failure each one stands for.
struct WarningTitle {
  const char* title;
  const char* code;
  const char* message;
};
constexpr WarningTitle kWarningTitles[] = {
    {"⚠️ 録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）", "empty_audio",
     "録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）"},
    {"⚠️ 文字起こしに失敗しました", "unknown", "文字起こしに失敗しました"},
    {"⚠️ 音声が短く文字起こしできませんでした", "too_short", "音声が短く文字起こしできませんでした"},
    {"録音が短すぎます", "too_short_recording", "録音が短すぎます"},
};

// A meeting titled with exactly one of those warnings (never one the user
// typed) gets its title back, none, so the page shows its default, and the
// warning becomes its failure record when it is still "error". Any other
// title is the meeting's own and stays. Stores without such a title pay one
// read and no write.
Result<void> repair_warning_titles(Connection& conn) {
  static_assert(std::size(kWarningTitles) == 4);
  {
    auto probe = conn.prepare(
        "SELECT 1 FROM meetings WHERE title IN (?1, ?2, ?3, ?4) AND title_set_by_user = 0 LIMIT 1");
    if (!probe) return std::unexpected(probe.error());
    for (int i = 0; i < 4; ++i) probe->bind(i + 1, std::string_view(kWarningTitles[i].title));
    auto row = probe->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
  auto tx = Savepoint::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  const std::string now = util::now_rfc3339();
  for (const WarningTitle& w : kWarningTitles) {
    auto recorded = conn.execute(
        "INSERT OR IGNORE INTO meeting_failures (meeting_id, stage, code, message, failed_at) "
        "SELECT id, 'processing', ?2, ?3, ?4 FROM meetings WHERE title = ?1 AND status = 'error' "
        "AND title_set_by_user = 0",
        std::string_view(w.title), std::string_view(w.code), std::string_view(w.message), now);
    if (!recorded) return std::unexpected(recorded.error());
    auto cleared = conn.execute("UPDATE meetings SET title = NULL WHERE title = ?1 AND title_set_by_user = 0",
                                std::string_view(w.title));
    if (!cleared) return std::unexpected(cleared.error());
  }
  return tx->release();
}

// A segments_au trigger from an earlier build fired on every update of a
// segment and rewrote its index entry even when its text stayed (a sync id
// or a speaker written to a million rows rewrote a million entries): it is
// replaced by the current one of the same kind (plain, or leaving encrypted
// text out). The index itself is right as it is and stays.
Result<void> replace_old_segments_update_trigger(Connection& conn) {
  auto probe = conn.prepare(schema::kSegmentsUpdateTriggerProbe);
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  const std::string sql = probe->column_text(0);
  if (sql.find("UPDATE OF") != std::string::npos) return {};
  const bool skips_encrypted = sql.find("text_nonce") != std::string::npos;
  return conn.exec_batch(skips_encrypted ? schema::kSegmentsUpdateTriggerSkipEncrypted
                                         : schema::kSegmentsUpdateTriggerPlain);
}

// The unique index of sync ids is made here only while there is no segment
// (a new store): in a store with segments, some may still lack a sync id,
// and giving them one is long work that start-up does off this path
// (db/segment_sync_ids.hpp), making the index when it is done.
Result<void> index_sync_ids_of_a_store_without_segments(Connection& conn) {
  auto probe = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_segments_sync_id'), "
      "EXISTS (SELECT 1 FROM segments)");
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  if (*row && (probe->column_int(0) != 0 || probe->column_int(1) != 0)) return {};
  return conn.exec_batch(schema::kSegmentSyncIdIndex);
}

// An up-to-date store is opened without a write: every command that opens
// its own connection would otherwise wait for the write lock (or, inside
// apply_schema's transaction, be refused at once while another connection
// holds it).
Result<void> keep_one_notes_row_per_meeting(Connection& conn) {
  auto probe = conn.prepare(schema::kNotesOneRowPerMeetingProbe);
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || probe->column_int(0) == 0) return {};
  return conn.exec_batch(schema::kNotesOneRowPerMeeting);
}

Result<void> apply_schema_steps(Connection& conn) {
  if (auto done = conn.exec_batch(schema::kBase); !done) return done;
  if (auto done = keep_one_notes_row_per_meeting(conn); !done) return done;
  if (auto done = replace_old_segments_update_trigger(conn); !done) return done;
  if (auto done = run_migrations(conn, kMigrationsFirst); !done) return done;
  if (auto done = index_sync_ids_of_a_store_without_segments(conn); !done) return done;
  if (auto done = conn.exec_batch(schema::kDeviceSyncWatermark); !done) return done;
  if (auto done = run_migrations(conn, kMigrationsSecond); !done) return done;
  if (auto done = conn.exec_batch(schema::kAutomationRulesWorkspaceIndex); !done) return done;
  if (auto done = run_migrations(conn, kMigrationsThird); !done) return done;
  if (auto done = rebuild_minutes_fts_if_old(conn); !done) return done;
  if (auto done = rebuild_knowledge_fts_if_old(conn); !done) return done;
  if (auto done = conn.exec_batch(schema::kRewardTables); !done) return done;
  if (auto done = conn.exec_batch(schema::kSegmentTextVersions); !done) return done;
  if (auto done = conn.exec_batch(schema::kFollowUpEffects); !done) return done;
  if (auto done = conn.exec_batch(schema::kReadPathIndexes); !done) return done;
  if (auto done = conn.exec_batch(schema::kPendingMediaRemovals); !done) return done;
  if (auto done = conn.exec_batch(schema::kMeetingFailures); !done) return done;
  if (auto done = conn.exec_batch(schema::kFollowUpFailures); !done) return done;
  // Stores from before follow-up failures kept their kind: their rows read
  // with no kind, which the page says in a sentence of its own.
  if (auto done = migrate_add_column(conn, "follow_up_failures", "kind", "TEXT"); !done) return done;
  // The same for a meeting's own failure (its processing, its notes).
  if (auto done = migrate_add_column(conn, "meeting_failures", "kind", "TEXT"); !done) return done;
  if (auto done = repair_warning_titles(conn); !done) return done;
  if (auto done = conn.exec_batch(schema::kListingIndexes); !done) return done;
  if (auto done = conn.exec_batch(schema::kReaderCopies); !done) return done;
  for (const std::string_view table : schema::kReaderCopiesSources) {
    if (auto done = conn.exec_batch(schema::reader_copies_triggers(table)); !done) return done;
  }
  return conn.exec_batch(schema::kOwnerViews);
}

Result<void> apply_schema_in(Connection& conn, Transaction::Mode mode) {
  auto tx = Transaction::begin(conn, mode);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = apply_schema_steps(conn); !done) return done;
  return tx->commit();
}

// Every thread of the program opens the store with this while features
// create their own tables: inside one transaction no other connection
// changes the schema between two of these statements (which SQLite reports
// as "no such table" or "database schema has changed"), and a failure
// leaves the file as it was for the next open to retry. The steps run
// first in a read transaction: on an up-to-date store none of them writes,
// so the opening takes no write lock and never waits behind another
// connection's writes (the commands that open a connection per call do so
// while a long background writer holds the lock batch after batch). When a
// step has to write and another connection holds the lock, SQLite refuses
// that read transaction's write at once; the steps then run again under
// the write lock, waiting for it.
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

Result<void> copy_log_into_store(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

bool sqlite_table_exists(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return false;
  stmt->bind(1, table);
  auto row = stmt->step();
  return row && *row;
}

std::expected<StoreFile, std::string> store_file(DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(fmt::format("DB lock poisoned: {}", held.error().message()));
  const char* name = sqlite3_db_filename((*held)->raw(), "main");
  if (name == nullptr || *name == '\0') return std::unexpected(std::string("DB has no file path (in-memory?)"));
  return StoreFile{name, (*held)->field_key()};
}

std::string lock_error_text(const util::LockError& error) { return "Lock error: " + error.message(); }

}  // namespace quil::db
