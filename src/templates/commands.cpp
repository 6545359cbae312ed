#include "templates/commands.hpp"

#include <string>

#include "command/command.hpp"
#include "templates/templates.hpp"

namespace quil::templates {

void register_commands(CommandTable& table) {
  table.at_once("cmd_list_templates", kNothing, [](CallContext&) { return cmd::cmd_list_templates(); });
  table.at_once("cmd_get_template", kNothing,
                [](CallContext& c) { return cmd::cmd_get_template(c.arg<std::string>("id")); });
}

}  // namespace quil::templates
