#include "ip_portfolio/module.hpp"

#include "ip_portfolio/commands.hpp"

namespace quil::ip_portfolio {

// The history table is made by its first use, on the connection that use
// opens, not by the store's start-up.
module::Module descriptor() {
  return {.name = "ip_portfolio", .tables = {"ip_metrics_history"}, .commands = {register_commands}};
}

}  // namespace quil::ip_portfolio
