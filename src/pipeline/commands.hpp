// The pipeline's page commands, answered as soon as the run has started
// (pipeline/entry.hpp); the outcome arrives as pipeline events:
//   process_recording        {meetingId, audioPath} -> null
//   retry_meeting_processing {meetingId}            -> null
// Both need the managed PipelineRuntime; the retry also DbState.
// Speaker renaming (pipeline/speaker_rename.hpp), on DbState:
//   update_speaker_name      {meetingId, oldName, newName} -> segments renamed
//   update_segment_speaker   {segmentId, newName}          -> null
//   list_known_speaker_names {}                            -> [name]
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::pipeline {

void register_commands(CommandTable& table);

}  // namespace quil::pipeline
