#include "automation/module.hpp"

#include "automation/commands.hpp"

namespace quil::automation {

module::Module descriptor() {
  return {.name = "automation",
          .commands = {register_commands}};
}

}  // namespace quil::automation
