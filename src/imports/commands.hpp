// The import commands for the pages; both run by themselves on the task
// runtime and answer when the work is done:
//   import_pasted_text {text, titleHint?, meetingDateHint?} -> the new meeting id
//       (imports/pasted_text.hpp); needs DbState and PipelineRuntime
//   import_recording   {paths}                              -> [{"path","meeting_id","error"}]
//       (imports/recording_import.hpp); needs DbState, RecordingHooks and
//       the Platform, whose open dialog chose the paths
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::imports {

void register_commands(CommandTable& table);

}  // namespace quil::imports
