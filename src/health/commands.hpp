// The health check's page command (health_check), answered at once with
// DbState and KeyManagerState.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::health {

void register_commands(CommandTable& table);

}  // namespace quil::health
