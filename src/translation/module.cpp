#include "translation/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "translation/commands.hpp"
#include "util/log.hpp"

namespace quil::translation {

module::Module descriptor() {
  return {.name = "translation",
          .commands = {register_commands}};
}

}  // namespace quil::translation
