#include "scheduler/commands.hpp"

#include "db/db.hpp"
#include "recordings/folders.hpp"
#include "scheduler/audio_retention.hpp"
#include "shell/core.hpp"

namespace quil::scheduler {

void register_commands(shell::CommandTable& table) {
  table.at_once("cleanup_old_audio_cmd", [](shell::CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    // Without a known application-data folder no file counts as a recording.
    const auto& dir = c.app().paths().app_data;
    auto folders = dir.empty() ? recordings::RecordingFolders() : recordings::RecordingFolders(dir);
    return cmd::cleanup_old_audio_cmd(state, folders);
  });
}

}  // namespace quil::scheduler
