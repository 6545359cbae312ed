#include "instructions/instructions.hpp"

#include <sqlite3.h>

namespace quil::instructions {
namespace {

constexpr std::string_view kErrorContext = "Failed to get custom instructions: ";

// The stored value's own text when it is a JSON string; otherwise the value
// unchanged, so hand-written plain text survives.
std::string decode_value(const std::string& value) {
  auto parsed = util::parse_json(value);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return value;
}

std::expected<std::string, std::string> encode_value(std::string_view text) {
  try {
    return nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Failed to serialize instructions: ") + e.what());
  }
}

}  // namespace

std::expected<std::string, std::string> get_custom_instructions(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM preferences WHERE key = ?1");
  if (!stmt) return std::unexpected(std::string(kErrorContext) + stmt.error().message());
  stmt->bind(1, kInstructionsKey);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::string(kErrorContext) + row.error().message());
  if (!*row) return std::string();
  if (stmt->column_type(0) != SQLITE_TEXT) {
    return std::unexpected(fmt::format("{}value is not text", kErrorContext));
  }
  return decode_value(stmt->column_text(0));
}

std::expected<void, std::string> set_custom_instructions(db::Connection& conn, std::string_view text) {
  auto value = encode_value(text);
  if (!value) return std::unexpected(value.error());
  auto saved = conn.execute(
      "INSERT INTO preferences (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
      kInstructionsKey, *value);
  if (!saved) return std::unexpected("Failed to save custom instructions: " + saved.error().message());
  return {};
}

}  // namespace quil::instructions

namespace quil::instructions::cmd {

CommandResult get_instructions(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error_text(held.error()));
  auto text = get_custom_instructions(**held);
  if (!text) return std::unexpected(text.error());
  return OrderedJson(std::move(*text));
}

CommandResult set_instructions(db::DbState& state, std::string_view instructions) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error_text(held.error()));
  auto saved = set_custom_instructions(**held, instructions);
  if (!saved) return std::unexpected(saved.error());
  return OrderedJson(nullptr);
}

}  // namespace quil::instructions::cmd
