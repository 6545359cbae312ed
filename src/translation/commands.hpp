// The two-way translation commands:
//   translation_start_bidirectional {userId, userLang, counterpartLang,
//     listenerSource ("system" | "quil_speaker"), targetApp?} -> {"session_id"}
//   translation_bidirectional_status -> {"active", "session_id" (or null)}
//   translation_stop_bidirectional -> {"speaker_session_id",
//     "listener_session_id"}, or "no active session"
// They send no events. States used: BidirectionalManagerState,
// security::KeyManagerState, audio::VirtualMicState.
#pragma once

#include "command/command.hpp"

namespace quil::translation {

void register_commands(CommandTable& table);

}  // namespace quil::translation
