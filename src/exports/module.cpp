#include "exports/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "exports/commands.hpp"
#include "util/log.hpp"

namespace quil::exports {

module::Module descriptor() {
  return {.name = "exports",
          .commands = {register_commands}};
}

}  // namespace quil::exports
