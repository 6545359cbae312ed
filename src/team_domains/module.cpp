#include "team_domains/module.hpp"

#include "team_domains/commands.hpp"

namespace quil::team_domains {

module::Module descriptor() { return {.name = "team_domains", .commands = {register_commands}}; }

}  // namespace quil::team_domains
