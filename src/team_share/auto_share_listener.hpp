// When the automatic share runs: a meeting of this device that becomes
// ready ("meeting ready" on the record events) and lies outside the trash
// is handed to the starter, which the application sets at start-up to run
// run_auto_team_share_for_meeting (auto_share.hpp) as a task of its own.
// Whatever made the meeting ready (a processed recording, notes that
// failed but left a transcript, a retry, pasted minutes), the share
// follows. A meeting another device made ready is that device's to share.
// Without a starter (quil-mcp, tools) nothing is shared.
#pragma once

#include <functional>
#include <string>

#include "meetings/record_events.hpp"

namespace quil::team_share {

// Starts the share of one meeting and returns at once.
using AutoShareStarter = std::function<void(const std::string& meeting_id)>;

// Sets (or, with an empty function, clears) the process's starter. Safe
// from any thread; a share already started goes on.
void set_auto_share_starter(AutoShareStarter starter);

// Subscribes the automatic share to the record events.
void listen(meetings::RecordEvents& events);

}  // namespace quil::team_share
