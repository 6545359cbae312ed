// The health check's page command (health_check), answered at once with
// DbState and KeyManagerState.
#pragma once

namespace quil::shell {
class CommandTable;
}

namespace quil::health {

void register_commands(shell::CommandTable& table);

}  // namespace quil::health
