// The cloud workspace commands of the market-signal pages. Each acts for the
// signed-in session (the page passes no user) and, but the cache read, runs
// by itself on the task runtime since it waits on the backend.
//
//   cloud_create_workspace {name}                       the new workspace's id
//   cloud_list_members {workspaceId}                    [{"user_id","email","role","joined_at"}]
//   cloud_invite_member {workspaceId, email, role}      the backend's text
//   cloud_list_invites {workspaceId}                    [{"id","email","role","status","created_at","expires_at"}]
//   cloud_revoke_invite {inviteId}                      null
//   cloud_accept_invites {}                             workspaces joined
//   cloud_list_my_invites {}                            [{"id","workspace_id","role","created_at","expires_at"}]
//   cloud_list_watches {workspaceId}                    [CloudWatch], ascending topic
//   cloud_add_watch {workspaceId, vertical, topic, watchType, malId?}  null
//   cloud_toggle_watch {watchId, enabled}               null
//   cloud_remove_watch {watchId}                        null
//   cloud_migrate_local_watches {workspaceId?}          {"workspace_id","migrated","total"}
//   cloud_trigger_scrape {topic, watchType, malId?, maxPosts?}  the crawler's answer
//   sentinel_cloud_sync {workspaceId, topics}           {"workspace_id","topics","pulled"}
//   sentinel_cache_recent {workspaceId, limit?}         [CachedSignal], at once
// cloud_list_workspaces is the team sharing's (team_share/commands.hpp).
#pragma once

#include "command/command.hpp"

namespace quil::sentinel_cloud {

void register_commands(CommandTable& table);

}  // namespace quil::sentinel_cloud
