#include "db/preference_rows.hpp"

#include <limits>

namespace quil::db {
namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM preferences WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO preferences (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";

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

}  // namespace quil::db
