#include "imports/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "imports/commands.hpp"
#include "util/log.hpp"

namespace quil::imports {

module::Module descriptor() {
  return {.name = "imports",
          .commands = {register_commands}};
}

}  // namespace quil::imports
