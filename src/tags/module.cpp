#include "tags/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "tags/commands.hpp"
#include "util/log.hpp"

namespace quil::tags {

module::Module descriptor() {
  return {.name = "tags",
          .commands = {register_commands}};
}

}  // namespace quil::tags
