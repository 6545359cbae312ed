// The feedback command (send_feedback), answered when done: it sends over
// the network with KeyManagerState's backend address and key.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::diagnostics {

void register_commands(CommandTable& table);

}  // namespace quil::diagnostics
