#include "mcp/commands.hpp"

#include "command/command.hpp"
#include "mcp/connector_config.hpp"

namespace quil::mcp {

void register_commands(CommandTable& table) {
  table.at_once("get_mcp_connector_config", kFiles, [](CallContext&) -> CommandResult {
    auto config = get_mcp_connector_config();
    if (!config) return std::unexpected(config.error());
    return to_json(*config);
  });
}

}  // namespace quil::mcp
