#include "pipeline/commands.hpp"

#include "command/command.hpp"
#include "db/db.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/runtime.hpp"

namespace quil::pipeline {
namespace {

CommandResult pipeline_null_or(const std::expected<void, std::string>& started) {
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
}

}  // namespace quil::pipeline
