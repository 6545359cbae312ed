// The team-sharing page commands. Each runs by itself on the task runtime
// (they wait on the backend) and borrows the shared store, the session slot
// and the secret store; error texts are those of the routines they call.
//
//   team_share_meeting {meetingId, workspaceId}  null (share.hpp)
//   team_search {workspaceId, query}             [{"meeting_id","title","date","excerpt"}] (search.hpp)
//   cloud_list_workspaces {}                     [{"id","name","role","joined_at"}] (workspaces.hpp)
//   ensure_personal_workspace {}                 the personal workspace's id (auto_share.hpp)
//   team_share_backfill_all {workspaceId}        {"total","shared","failed"} (auto_share.hpp)
#pragma once

#include "command/command.hpp"

namespace quil::team_share {

void register_commands(CommandTable& table);

}  // namespace quil::team_share
