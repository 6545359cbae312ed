// The subtitle commands: rt_translate_start {source, target} -> null, or
// its error text; rt_translate_stop {} -> null; rt_translate_status {} ->
// {"active", "source", "target"} (the languages null when idle). Events:
// "rt-translate://source", "rt-translate://target", "rt-translate://error".
// States: RtTranslateState, security::KeyManagerState.
#pragma once

#include "command/command.hpp"

namespace quil::rt_translate {

void register_commands(CommandTable& table);

}  // namespace quil::rt_translate
