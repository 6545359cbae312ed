#include "team_automation/module.hpp"

#include "team_automation/commands.hpp"

namespace quil::team_automation {

module::Module descriptor() {
  return {.name = "team_automation", .tables = {"workspace_rule_mirrors"}, .commands = {register_commands}};
}

}  // namespace quil::team_automation
