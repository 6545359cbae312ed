// Voice typing's session commands: type_mode_start, type_mode_stop (answers
// the pasted text), type_mode_cancel, type_mode_force_reset, voice_ask_start
// and voice_ask_stop (answers the pasted answer). All take no arguments and
// answer when done; they use the managed VoiceTypingSession (and, for
// voice_ask_start, the managed hotkeys::Paster to read the selection).
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::type_mode {

void register_session_commands(CommandTable& table);

}  // namespace quil::type_mode
