// The built-in meeting templates' page commands (cmd_list_templates,
// cmd_get_template), answered at once; they take no state.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::templates {

void register_commands(CommandTable& table);

}  // namespace quil::templates
