#include "type_mode/paste_again.hpp"

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::type_mode {

std::expected<std::string, CommandError> paste_last_transcript(VoiceTypingSettings& settings, hotkeys::Paster& paster) {
  auto text = settings.last_transcript();
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(CommandError{ErrorKind::NotFound, "直前の書き起こしがありません"});
  if (auto pasted = paster.paste_text_at_cursor(*text); !pasted) return std::unexpected(command_error(pasted.error()));
  util::logger("quil::type_mode")->info("pasted last transcript: {} chars", util::utf8_length(*text));
  return *text;
}

}  // namespace quil::type_mode
