#include "mcp/connector_config.hpp"

#include <system_error>

#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace quil::mcp {

OrderedJson to_json(const McpConnectorConfig& config) {
  return QUIL_JSON_FIELDS(config, binary_path, config_json);
}

std::expected<McpConnectorConfig, std::string> connector_config_for(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return std::unexpected(std::string("current_exe has no parent directory"));
  McpConnectorConfig config;
  config.binary_path = util::utf8_sanitize((executable.parent_path() / "quil-mcp").native());
  const OrderedJson document = {{"mcpServers", {{"quil", {{"command", config.binary_path}}}}}};
  try {
    config.config_json = document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("failed to serialize config: {}", e.what()));
  }
  return config;
}

std::expected<McpConnectorConfig, std::string> get_mcp_connector_config() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("current_exe failed: {}", ec.message()));
  return connector_config_for(executable);
}

}  // namespace quil::mcp
