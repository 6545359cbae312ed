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
//   virtual_mic_start             -> null; starts the virtual-microphone
//                                    daemon (a no-op while it runs); fails
//                                    when its ring file cannot be opened
//                                    ("IPC open failed at <path>: ...")
//   virtual_mic_stop              -> null; stops it and waits for it
//   virtual_mic_is_running        -> boolean
//   virtual_mic_auto_enabled_get  -> boolean, the stored preference
//   virtual_mic_auto_enabled_set  {enabled} -> null; stores it, and
//                                    switching it off stops the daemon
//   get_virtual_mic_enabled       -> boolean, voice typing's route into
//                                    the virtual microphone
// The virtual-microphone commands answer a broken lock with
// "lock error: <reason>".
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

#include "audio/virtual_mic.hpp"
#include "db/db.hpp"

namespace quil {
class CommandTable;
}

namespace quil::audio {

// Errors: "Lock error: {}" and the preference store's texts, with their
// kinds.
std::expected<bool, CommandError> get_system_audio_enabled(db::DbState& state);
std::expected<void, CommandError> set_system_audio_enabled(db::DbState& state, bool enabled);

// The daemon's preference; errors "lock error: {}" (Storage for the
// store's), "get_virtual_mic_auto_enabled failed: {}",
// "set_virtual_mic_auto_enabled failed: {}". Setting it false then stops
// the daemon (the store's lock is released first); true stores only.
std::expected<bool, CommandError> virtual_mic_auto_enabled_get(db::DbState& state);
std::expected<void, CommandError> virtual_mic_auto_enabled_set(db::DbState& state, VirtualMicState& mic, bool enabled);

void register_commands(CommandTable& table);

}  // namespace quil::audio
