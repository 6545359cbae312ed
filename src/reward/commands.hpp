// The reward pages' commands: the companion, the pilgrimage, the shrine
// catalogue, the stamp collection, choosing the companion's kind, a visit
// photo, and award_task_completion. All answered at once under DbState.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::reward {

void register_commands(CommandTable& table);

}  // namespace quil::reward
