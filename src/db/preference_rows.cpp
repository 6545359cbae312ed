#include "db/preference_rows.hpp"

#include <sqlite3.h>

#include <limits>

#include "util/json.hpp"

namespace quil::db {
namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM preferences WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO preferences (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";

// A flag read by a fixed statement, never an error.
bool read_flag_row(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return false;
  auto row = (*stmt)->step();
  bool on = false;
  if (row && *row) {
    auto value = util::parse_json((*stmt)->column_text(0));
    on = value && value->is_boolean() && value->get<bool>();
  }
  (*stmt)->reset();  // never leave a read open between uses
  return on;
}

}  // namespace

db::Result<std::optional<std::string>> read_row(db::Connection& conn, std::string_view key) {
  auto stmt = conn.prepare(kSelectValue);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

db::Result<void> upsert_row(db::Connection& conn, std::string_view key, std::string_view value) {
  auto done = conn.execute(kUpsert, key, value);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::optional<int64_t> as_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

db::Result<std::optional<std::optional<std::string>>> read_text_row(db::Connection& conn, std::string_view key) {
  using Row = std::optional<std::optional<std::string>>;
  auto stmt = conn.prepare(kSelectValue);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Row();
  if (stmt->column_type(0) != SQLITE_TEXT) return Row(std::optional<std::string>());
  return Row(std::optional<std::string>(stmt->column_text(0)));
}

std::expected<std::vector<std::pair<std::string, std::string>>, RowsError> read_all_rows(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT key, value FROM preferences");
  if (!stmt) return std::unexpected(RowsError{.at_prepare = true, .error = stmt.error()});
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(RowsError{.at_prepare = false, .error = row.error()});
    if (!*row) return rows;
    rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
}

db::Result<bool> sync_e2ee_enabled_row_exists(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM preferences WHERE key = 'sync_e2ee_enabled'");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

bool row_exists(db::Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT 1 FROM preferences WHERE key = ?1");
  if (!stmt) return false;
  stmt->bind(1, key);
  auto row = stmt->step();
  return row && *row;
}

int64_t read_row_as_integer(db::Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT CAST(value AS INTEGER) FROM preferences WHERE key = ?1");
  if (!stmt) return 0;
  stmt->bind(1, key);
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : 0;
}

db::Result<void> replace_row_true(db::Connection& conn, std::string_view key) {
  auto set = conn.execute("INSERT OR REPLACE INTO preferences (key, value) VALUES (?1, 'true')", key);
  if (!set) return std::unexpected(set.error());
  return {};
}

db::Result<void> replace_row(db::Connection& conn, std::string_view key, std::string_view value) {
  auto kept = conn.execute("INSERT OR REPLACE INTO preferences (key, value) VALUES (?1, ?2)", key, value);
  if (!kept) return std::unexpected(kept.error());
  return {};
}

db::Result<void> delete_row(db::Connection& conn, std::string_view key) {
  auto cleared = conn.execute("DELETE FROM preferences WHERE key = ?1", key);
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

db::Result<void> seed_encryption_enabled_row(db::Connection& conn) {
  auto seeded = conn.execute("INSERT OR IGNORE INTO preferences (key, value) VALUES ('encryption_enabled', 'false')");
  if (!seeded) return std::unexpected(seeded.error());
  return {};
}

bool encryption_enabled_row_true(db::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT value FROM preferences WHERE key = 'encryption_enabled'");
  if (!stmt) return false;
  auto row = (*stmt)->step();
  bool on = row && *row && (*stmt)->column_type(0) == SQLITE_TEXT && (*stmt)->column_text(0) == "true";
  (*stmt)->reset();
  return on;
}

bool device_sync_enabled_flag(db::Connection& conn) {
  return read_flag_row(conn, "SELECT value FROM preferences WHERE key = 'device_sync_enabled'");
}

bool sync_e2ee_enabled_flag(db::Connection& conn) {
  return read_flag_row(conn, "SELECT value FROM preferences WHERE key = 'sync_e2ee_enabled'");
}

}  // namespace quil::db
