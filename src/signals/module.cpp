#include "signals/module.hpp"

#include "signals/commands.hpp"

namespace quil::signals {

module::Module descriptor() { return {.name = "signals", .commands = {register_commands}}; }

}  // namespace quil::signals
