// Voice typing's page commands for its settings and its dictation history:
// get_/set_asr_mode (mode), get_/set_asr_language (languageCode),
// get_/set_nc_enabled (enabled), get_/set_output_style (style),
// get_/set_type_mode_style (style), get_/set_voice_typing_mode (mode),
// get_/set_voice_output_language (language), the switches
// get_/set_voice_isolation, get_/set_whisper_mode, get_/set_type_mode_polish,
// get_/set_markdown_enabled, get_/set_screen_context and
// set_virtual_mic_enabled (enabled), and get_dictation_history (limit),
// get_dictation_stats, delete_dictation (id), clear_dictation_history, and
// the enrolment's get_voice_enrolled, delete_voice_enrollment and
// enroll_voice (seconds; answered when the recording and the embedding
// are done), and paste_last_transcript (answered once pasted); with the
// status queries and actions of settings_commands.hpp.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::type_mode {

void register_commands(CommandTable& table);

}  // namespace quil::type_mode
