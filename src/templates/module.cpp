#include "templates/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "templates/commands.hpp"
#include "util/log.hpp"

namespace quil::templates {

module::Module descriptor() {
  return {.name = "templates",
          .commands = {register_commands}};
}

}  // namespace quil::templates
