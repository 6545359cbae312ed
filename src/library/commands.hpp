// The store's page commands in the command table.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::library {

// Registers the meeting store's commands: the reads and edits of meetings,
// segments, notes, memos, search, the trash and the monthly importance
// report (answered at once), and permanently_delete_meetings (answered
// when done, since it waits for the cloud deletions). They take DbState;
// the file operations use the recordings folders inside the handle's
// application-data folder.
void register_commands(CommandTable& table);

}  // namespace quil::library
