// Pasting the last dictation again (the command paste_last_transcript).
#pragma once

#include <expected>
#include <string>

#include "hotkeys/paste.hpp"
#include "type_mode/settings.hpp"
#include "util/error_kind.hpp"

namespace quil::type_mode {

// Pastes the last dictation into the application in front and answers it.
// Errors: "直前の書き起こしがありません" when there is none yet
// (NotFound), the broken lock's text, or the paste's error text. Blocks for
// the paste.
std::expected<std::string, CommandError> paste_last_transcript(VoiceTypingSettings& settings, hotkeys::Paster& paster);

}  // namespace quil::type_mode
