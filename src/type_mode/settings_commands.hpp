// Voice typing's status queries and the actions beside its settings:
//   is_type_mode_active   -> whether the dictation hotkey is held
//   is_voice_ask_active   -> whether voice-ask runs (its hotkey held, or
//                            started by a command)
//   type_mode_status      -> whether a session runs; false at once while a
//                            start or stop is in progress (never waits)
//   start_voice_typing    -> null; asks the pages to start voice typing
//                            ("type-mode://started" with "tray"); starts no
//                            session itself
//   test_network_latency  -> five connect times in ms to the host dictation
//                            streams to, -1.0 for a failed attempt
//                            (answered when done; never fails)
#pragma once

#include <functional>
#include <optional>

namespace quil {
class CommandTable;
}

namespace quil::type_mode {

// What type_mode_status asks of the voice-typing session. The session's
// owner registers it as managed state: try_active tries the session lock
// without waiting and answers nullopt when it is held, else whether a
// session object exists with its active flag set. Without this state
// type_mode_status answers false (no session).
struct TypeModeStatusSource {
  std::function<std::optional<bool>()> try_active;
};

void register_settings_commands(CommandTable& table);

}  // namespace quil::type_mode
