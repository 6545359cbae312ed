#include "diagnostics/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "diagnostics/commands.hpp"
#include "util/log.hpp"

namespace quil::diagnostics {

module::Module descriptor() {
  return {.name = "diagnostics",
          .commands = {register_commands},
          .settings = {"analytics_enabled", "crash_reports_enabled"}};
}

}  // namespace quil::diagnostics
