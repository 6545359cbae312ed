#include "instructions/instructions.hpp"

#include "db/preference_rows.hpp"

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
  auto row = db::read_text_row(conn, kInstructionsKey);
  if (!row) return std::unexpected(std::string(kErrorContext) + row.error().message());
  if (!*row) return std::string();
  if (!**row) return std::unexpected(fmt::format("{}value is not text", kErrorContext));
  return decode_value(***row);
}

std::expected<void, std::string> set_custom_instructions(db::Connection& conn, std::string_view text) {
  auto value = encode_value(text);
  if (!value) return std::unexpected(value.error());
  auto saved = db::upsert_row(conn, kInstructionsKey, *value);
  if (!saved) return std::unexpected("Failed to save custom instructions: " + saved.error().message());
  return {};
}

}  // namespace quil::instructions

namespace quil::instructions::cmd {

CommandResult get_instructions(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto text = get_custom_instructions(**held);
  if (!text) return std::unexpected(text.error());
  return OrderedJson(std::move(*text));
}

CommandResult set_instructions(db::DbState& state, std::string_view instructions) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto saved = set_custom_instructions(**held, instructions);
  if (!saved) return std::unexpected(saved.error());
  return OrderedJson(nullptr);
}

}  // namespace quil::instructions::cmd
