#include "mcp/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "mcp/commands.hpp"
#include "util/log.hpp"

namespace quil::mcp {

module::Module descriptor() {
  return {.name = "mcp",
          .commands = {register_commands},
          .settings = {"mcp_enabled"}};
}

}  // namespace quil::mcp
