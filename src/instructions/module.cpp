#include "instructions/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "instructions/commands.hpp"
#include "util/log.hpp"

namespace quil::instructions {

module::Module descriptor() {
  return {.name = "instructions",
          .commands = {register_commands}};
}

}  // namespace quil::instructions
