// The recordings retention clean-up on demand (cleanup_old_audio_cmd),
// answered at once with DbState and the recordings folders inside the
// handle's application-data folder.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::scheduler {

void register_commands(CommandTable& table);

}  // namespace quil::scheduler
