#include "share/module.hpp"

#include "share/commands.hpp"

namespace quil::share {

module::Module descriptor() { return {.name = "share", .commands = {register_commands}}; }

}  // namespace quil::share
