// The system-sound page commands:
//   get_system_audio_enabled      -> boolean, the stored preference
//   set_system_audio_enabled      {enabled} -> null; stored as "true"/"false"
//   check_system_audio_available,
//   check_system_audio_permission -> boolean, whether the audio server
//                                    offers an output to monitor
//   is_system_audio_capturing     -> boolean
//   open_mic_settings             -> null; starts the desktop's sound
//                                    settings ("failed to open mic
//                                    settings: <system error>")
// The preference is only kept: every recording captures the system sound.
//
// The voice-activity orchestrator's commands (audio/vad_orchestrator.hpp):
//   vad_arm, vad_stop, vad_cancel_re_arm, vad_cancel_countdown -> null
//   vad_get_state -> the state's name ("Idle", "Armed", "Recording",
//                    "SilenceCountdown", "Stopping", "ReArmed")
// A broken orchestrator lock answers "<command> lock error: {}".
#pragma once

#include <expected>
#include <string>

#include "db/db.hpp"

namespace quil {
class CommandTable;
}

namespace quil::audio {

// Errors: "Lock error: {}" and the preference store's texts.
std::expected<bool, std::string> get_system_audio_enabled(db::DbState& state);
std::expected<void, std::string> set_system_audio_enabled(db::DbState& state, bool enabled);

void register_commands(CommandTable& table);

}  // namespace quil::audio
