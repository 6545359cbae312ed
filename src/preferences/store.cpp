#include "preferences/store.hpp"

#include <limits>

namespace quil::preferences {
namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM preferences WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO preferences (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// tag means nothing to a reader of the error.
std::string without_exception_tag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    if (size_t end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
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

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  }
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

}  // namespace quil::preferences
