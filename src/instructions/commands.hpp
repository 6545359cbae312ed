// The custom instructions' page commands (get_instructions,
// set_instructions), answered at once with DbState.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::instructions {

void register_commands(CommandTable& table);

}  // namespace quil::instructions
