#include "team_automation/module.hpp"

#include "team_automation/commands.hpp"
#include "team_automation/schema.hpp"

namespace quil::team_automation {

module::Module descriptor() {
  return {.name = "team_automation",
          .tables = {"workspace_rule_mirrors"},
          .create_tables = create_tables,
          .commands = {register_commands}};
}

}  // namespace quil::team_automation
