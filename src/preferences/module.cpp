#include "preferences/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "preferences/commands.hpp"
#include "util/log.hpp"

namespace quil::preferences {

module::Module descriptor() {
  return {.name = "preferences",
          .tables = {"preferences"},
          .commands = {register_commands},
          .settings = {"sidebar_collapsed", "theme", "locale"}};
}

}  // namespace quil::preferences
