#include "mcp/commands.hpp"

#include "mcp/connector_config.hpp"
#include "shell/core.hpp"

namespace quil::mcp {

void register_commands(shell::CommandTable& table) {
  table.at_once("get_mcp_connector_config", [](shell::CallContext&) -> CommandResult {
    auto config = get_mcp_connector_config();
    if (!config) return std::unexpected(config.error());
    return to_json(*config);
  });
}

}  // namespace quil::mcp
