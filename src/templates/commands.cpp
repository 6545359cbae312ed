#include "templates/commands.hpp"

#include <string>

#include "shell/core.hpp"
#include "templates/templates.hpp"

namespace quil::templates {

void register_commands(shell::CommandTable& table) {
  table.at_once("cmd_list_templates", [](shell::CallContext&) { return cmd::cmd_list_templates(); });
  table.at_once("cmd_get_template",
                [](shell::CallContext& c) { return cmd::cmd_get_template(c.arg<std::string>("id")); });
}

}  // namespace quil::templates
