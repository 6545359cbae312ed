#include "scheduler/commands.hpp"

#include "command/command.hpp"
#include "db/db.hpp"
#include "recordings/folders.hpp"
#include "scheduler/audio_retention.hpp"

namespace quil::scheduler {

void register_commands(CommandTable& table) {
  table.at_once("cleanup_old_audio_cmd", kStore | kFiles, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    // Without a known application-data folder no file counts as a recording.
    const auto& dir = c.paths().app_data;
    auto folders = dir.empty() ? recordings::RecordingFolders() : recordings::RecordingFolders(dir);
    return cmd::cleanup_old_audio_cmd(state, folders);
  });
}

}  // namespace quil::scheduler
