// The team-sharing page commands. Each runs by itself on the task runtime
// (they wait on the backend) and borrows the shared store, the session slot
// and the secret store; error texts are those of the routines they call.
//
//   team_share_meeting {meetingId, workspaceId}  null (share.hpp)
//   team_search {workspaceId, query}             [{"meeting_id","title","date","excerpt"}] (search.hpp)
//   cloud_list_workspaces {}                     [{"id","name","role","joined_at"}] (workspaces.hpp)
//   ensure_personal_workspace {}                 the personal workspace's id (auto_share.hpp)
//   team_share_backfill_all {workspaceId}        {"total","shared","failed"} (auto_share.hpp)
//   team_list_shared {workspaceId, limit?, offset?}  [summary] (library.hpp)
//   team_get_shared {id}                         the summary with "notes" and "transcript"
//   team_unshare_meeting {meetingId}             null
//   team_comment_add {sharedMeetingId, anchor, body}  the stored comment (comments.hpp)
//   team_comment_list {sharedMeetingId, limit?, offset?}  [comment], oldest first
//   team_comment_resolve {commentId, resolved}   null
//   team_comment_delete {commentId}              null
//   team_get_settings {workspaceId}              the settings (settings.hpp)
//   team_update_settings {workspaceId, retentionDays?}  null
//   team_update_enforce_auto_share {workspaceId, enforce}  null
//   team_sync_auto_share_enforcement {workspaceId}  {"enabled","enforced"}
// Lists come a page at a time: "limit" (default 50, at most 200) rows after
// "offset" (default 0). Who acts is always the signed-in session; no
// command takes a user id.
#pragma once

#include "command/command.hpp"

namespace quil::team_share {

void register_commands(CommandTable& table);

}  // namespace quil::team_share
