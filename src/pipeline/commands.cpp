#include "pipeline/commands.hpp"

#include "command/command.hpp"
#include "db/db.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/runtime.hpp"
#include "pipeline/speaker_rename.hpp"

namespace quil::pipeline {
namespace {

CommandResult pipeline_null_or(const std::expected<void, CommandError>& started) {
  if (!started) return std::unexpected(started.error());
  return OrderedJson(nullptr);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("process_recording", kFiles, [](CallContext& c) {
    auto& runtime = c.state<PipelineRuntime>("runtime");
    auto [meeting_id, audio_path] = c.args<std::string, std::string>("meetingId", "audioPath");
    return pipeline_null_or(process_recording(runtime, meeting_id, audio_path));
  });
  table.at_once("retry_meeting_processing", kStore | kFiles, [](CallContext& c) {
    auto& runtime = c.state<PipelineRuntime>("runtime");
    auto& db = c.state<db::DbState>("state");
    return pipeline_null_or(retry_meeting_processing(runtime, db, c.arg<std::string>("meetingId")));
  });
  table.at_once("regenerate_meeting_notes", kStore | kFiles, [](CallContext& c) {
    auto& runtime = c.state<PipelineRuntime>("runtime");
    auto& db = c.state<db::DbState>("state");
    return pipeline_null_or(start_notes_regeneration(runtime, db, c.arg<std::string>("meetingId")));
  });
  table.at_once("get_processing_state", kStore, [](CallContext& c) -> CommandResult {
    auto state = processing_state(c.state<db::DbState>("state"), c.arg<std::string>("meetingId"));
    if (!state) return std::unexpected(state.error());
    return std::move(*state);
  });
  table.at_once("update_speaker_name", kStore, [](CallContext& c) -> CommandResult {
    auto& db = c.state<db::DbState>("state");
    auto [meeting_id, old_name, new_name] = c.args<std::string, std::string, std::string>("meetingId", "oldName", "newName");
    auto renamed = update_speaker_name(db, meeting_id, old_name, new_name);
    if (!renamed) return std::unexpected(renamed.error());
    return OrderedJson(*renamed);
  });
  table.at_once("update_segment_speaker", kStore, [](CallContext& c) {
    auto& db = c.state<db::DbState>("state");
    auto [segment_id, new_name] = c.args<int64_t, std::string>("segmentId", "newName");
    return pipeline_null_or(update_segment_speaker(db, segment_id, new_name));
  });
  table.at_once("list_known_speaker_names", kStore, [](CallContext& c) -> CommandResult {
    auto names = list_known_speaker_names(c.state<db::DbState>("state"));
    if (!names) return std::unexpected(names.error());
    return OrderedJson(*names);
  });
}

}  // namespace quil::pipeline
