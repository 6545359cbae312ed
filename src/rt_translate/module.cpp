#include "rt_translate/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "rt_translate/commands.hpp"
#include "util/log.hpp"

namespace quil::rt_translate {

module::Module descriptor() {
  return {.name = "rt_translate",
          .commands = {register_commands}};
}

}  // namespace quil::rt_translate
