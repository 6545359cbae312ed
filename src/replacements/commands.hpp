// The text-replacement rules' page commands (get_replacements,
// add_replacement, delete_replacement), answered at once with DbState.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::replacements {

void register_commands(CommandTable& table);

}  // namespace quil::replacements
