// The pipeline's page commands, answered as soon as the run has started
// (pipeline/entry.hpp); the outcome arrives as pipeline events:
//   process_recording        {meetingId, audioPath} -> null
//   retry_meeting_processing {meetingId}            -> null
// Both need the managed PipelineRuntime; the retry also DbState.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::pipeline {

void register_commands(CommandTable& table);

}  // namespace quil::pipeline
