// What the settings page shows a user who wants their AI assistant to read
// their meetings: where quil-mcp lies (beside the running program) and the
// configuration entry to paste into the assistant. Nothing is written,
// started or checked on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/json.hpp"

namespace quil::mcp {

struct McpConnectorConfig {
  // The folder of the running executable joined with "quil-mcp", as text;
  // bytes that are not UTF-8 become U+FFFD.
  std::string binary_path;
  // {"mcpServers": {"quil": {"command": binary_path}}} indented by two
  // blanks, seven lines, no final line feed.
  std::string config_json;

  bool operator==(const McpConnectorConfig&) const = default;
};

// {"binary_path", "config_json"} in this order.
OrderedJson to_json(const McpConnectorConfig& config);

// The configuration for the program running now (read from
// /proc/self/exe). Errors: "current_exe failed: <reason>", "current_exe has
// no parent directory". Thread-safe.
std::expected<McpConnectorConfig, std::string> get_mcp_connector_config();

// The configuration for quil-mcp beside the given executable path.
std::expected<McpConnectorConfig, std::string> connector_config_for(const std::filesystem::path& executable);

}  // namespace quil::mcp
