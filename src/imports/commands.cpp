#include "imports/commands.hpp"

#include "command/command.hpp"
#include "imports/pasted_text.hpp"
#include "imports/recording_import.hpp"
#include "pal/platform.hpp"

namespace quil::imports {
namespace {

// Without the recorder's hooks the meeting stays "processing" with its
// recording, for the start-up recovery to hand on.
const audio::RecordingHooks& hooks_or_none(CallContext& c) {
  static const audio::RecordingHooks none{};
  const auto* hooks = c.try_state<audio::RecordingHooks>();
  return hooks != nullptr ? *hooks : none;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.when_done("import_pasted_text", kStore | kFiles, [](CallContext& c) -> CommandResult {
    auto& db = c.state<db::DbState>();
    auto& runtime = c.state<pipeline::PipelineRuntime>("runtime");
    auto [text, title, date] = c.args<std::string, std::optional<std::string>, std::optional<std::string>>(
        "text", "titleHint", "meetingDateHint");
    auto id = import_pasted_text(db, runtime, text, title, date);
    if (!id) return std::unexpected(id.error());
    return OrderedJson(*id);
  });
  table.when_done("import_recording", kStore | kFiles, [](CallContext& c) -> CommandResult {
    auto paths = c.arg<std::vector<std::string>>("paths");
    auto& platform = c.state<pal::Platform>("services");
    ImportScope scope{.db = c.state<db::DbState>(),
                      .hooks = hooks_or_none(c),
                      .chosen = *platform.chosen_paths,
                      .data_dir = c.paths().app_data,
                      .video_cloud = c.try_state<screen_recorder::VideoCloudServices>()};
    return import_recordings(scope, paths);
  });
}

}  // namespace quil::imports
