#include "shell/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "shell/plugins.hpp"
#include "shell/window_commands.hpp"
#include "util/log.hpp"

namespace quil::shell {

module::Module descriptor() {
  return {.name = "shell",
          .commands = {register_commands, register_plugin_commands},
          .settings = {"recording_panel_enabled", "floating_bar_position"}};
}

}  // namespace quil::shell
