// When the automatic share runs: it is the follow-up target "team_share",
// after the notes e-mail (meetings/follow_ups.hpp), and it follows every meeting of
// this device that becomes ready outside the trash: whatever made it ready
// (a processed recording, notes that failed but left a transcript, a retry,
// pasted minutes), the share follows. A meeting another device made ready
// is that device's to share. The step hands the meeting to the starter,
// which the application keeps as managed state from its start-up, to run
// run_auto_team_share_for_meeting (auto_share.hpp). Without a starter
// (quil-mcp, tools) nothing is shared.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "meetings/record_events.hpp"
#include "module/module.hpp"
#include "util/error_kind.hpp"

namespace quil::team_share {

// Shares one meeting: its outcome (a failure's text).
using AutoShareStarter = std::function<std::expected<void, CommandError>(const std::string& meeting_id)>;

// The application's starter, as its managed state.
struct AutoShareStart {
  AutoShareStarter start;
};

// The automatic share as the follow-up target.
module::FollowUpTarget auto_share_target();

// The share that follows the user's corrections (correction_share.hpp):
// the module's listen hook.
void listen(meetings::RecordEvents& events);

}  // namespace quil::team_share
