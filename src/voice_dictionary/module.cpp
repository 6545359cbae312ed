#include "voice_dictionary/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "util/log.hpp"
#include "voice_dictionary/commands.hpp"
#include "voice_dictionary/schema.hpp"

namespace quil::voice_dictionary {

module::Module descriptor() {
  return {.name = "voice_dictionary",
          .tables = {"dictionary"},
          .create_tables = create_tables,
          .commands = {register_commands}};
}

}  // namespace quil::voice_dictionary
