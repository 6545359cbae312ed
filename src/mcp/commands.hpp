// The application side of the MCP server: the settings page's command
// get_mcp_connector_config (no arguments), answered at once with
// {"binary_path", "config_json"} or the error text of connector_config.hpp.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::mcp {

void register_commands(CommandTable& table);

}  // namespace quil::mcp
