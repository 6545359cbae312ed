#include "health/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "health/commands.hpp"
#include "util/log.hpp"

namespace quil::health {

module::Module descriptor() {
  return {.name = "health",
          .commands = {register_commands}};
}

}  // namespace quil::health
