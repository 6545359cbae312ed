// The preference record's page commands (get_preferences,
// update_preference, submit_autorecord_consent), answered at once with
// DbState.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::preferences {

void register_commands(CommandTable& table);

}  // namespace quil::preferences
