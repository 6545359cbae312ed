// The store's page commands in the command table.
#pragma once

#include <cstddef>

namespace quil {
class CommandTable;
}

namespace quil::library {

// Registers the meeting store's commands: the reads and edits of meetings,
// segments, notes, memos, search, the trash and the monthly importance
// report (answered at once), and permanently_delete_meetings (answered
// when done, since it waits for the cloud deletions). They take DbState;
// the file operations use the recordings folders inside the handle's
// application-data folder. The commands that take a list of meetings
// (delete_meetings, restore_meetings, permanently_delete_meetings,
// get_meeting_attendee_photos) take at most kMaxBulkMeetings ids; a longer
// list is refused before anything is touched (InvalidInput).
inline constexpr size_t kMaxBulkMeetings = 1000;
void register_commands(CommandTable& table);

}  // namespace quil::library
