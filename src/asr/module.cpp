#include "asr/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "asr/commands.hpp"
#include "util/log.hpp"

namespace quil::asr {

module::Module descriptor() {
  return {.name = "asr",
          .commands = {register_commands}};
}

}  // namespace quil::asr
