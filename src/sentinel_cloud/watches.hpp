// A cloud workspace's shared watch list (the backend table
// workspace_watches), and the move of this computer's Sentinel watches
// into it. The application keeps no copy: every list reads the backend.
//
//   cloud_list_watches   GET workspace_watches?workspace_id=eq.<id>&select=...&order=topic.asc
//   cloud_add_watch      POST workspace_watches?on_conflict=workspace_id,vertical,topic, merged
//                        into the row of the same workspace, vertical and topic
//   cloud_toggle_watch   PATCH workspace_watches?id=eq.<id> {"enabled"}
//   cloud_remove_watch   DELETE workspace_watches?id=eq.<id>
// Writes answer nothing and read no body; any status 200..299 is success,
// also when no row matched. Labels: list_watches, add_watch, toggle_watch,
// remove_watch (context.hpp gives the texts). Arguments go as given.
// Thread-safe; each request blocks for up to the 30-second time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentinel/store.hpp"
#include "sentinel_cloud/context.hpp"

namespace quil::sentinel_cloud {

struct CloudWatch {
  int64_t id = 0;
  std::string workspace_id;
  std::string vertical;
  std::string topic;
  std::string watch_type;
  bool enabled = true;
  std::optional<int64_t> mal_id;
};
// {"id","workspace_id","vertical","topic","watch_type","enabled","mal_id"}, mal_id null when none.
OrderedJson to_json(const CloudWatch& watch);

// The backend's answer read strictly: the six fields but mal_id required,
// mal_id absent or null for none, other keys ignored, a key twice refused.
std::expected<std::vector<CloudWatch>, std::string> read_cloud_watches(std::string_view body);

std::expected<std::vector<CloudWatch>, CommandError> cloud_list_watches(const SentinelCloudCtx& ctx,
                                                                        std::string_view workspace_id);
struct NewCloudWatch {
  std::string workspace_id;
  std::string vertical;
  std::string topic;
  std::string watch_type;
  std::optional<int64_t> mal_id;
};
std::expected<void, CommandError> cloud_add_watch(const SentinelCloudCtx& ctx, const NewCloudWatch& watch);
std::expected<void, CommandError> cloud_toggle_watch(const SentinelCloudCtx& ctx, int64_t watch_id, bool enabled);
std::expected<void, CommandError> cloud_remove_watch(const SentinelCloudCtx& ctx, int64_t watch_id);

// The answer of a move of local watches.
struct MigrateReport {
  std::string workspace_id;
  uint64_t migrated = 0;  // upserts the backend accepted
  uint64_t total = 0;     // local watches read
};
OrderedJson to_json(const MigrateReport& report);

inline constexpr std::string_view kDefaultWorkspaceName = "Quil_default";

// Copies the watches of local_user (every one, enabled or not, newest
// first) into workspace_id, or into the signed-in user's workspace named
// exactly "Quil_default", created when there is none. One upsert per watch,
// one after another, without mal_id and enabled; a refused upsert is logged
// ("migrate watch '<topic>' failed: <err_body>") and skipped, a request
// that cannot be sent ends the move ("migrate watch req: ..."). Local
// watches are only read. Errors: "read local watches: <store>", the
// list_workspaces / create_workspace texts, the context's texts.
std::expected<MigrateReport, CommandError> cloud_migrate_local_watches(auth::AuthState& auth,
                                                                       const security::KeyManager& keys,
                                                                       const SentinelCloudCtx& ctx,
                                                                       const std::string& db_path,
                                                                       std::string_view local_user,
                                                                       const std::optional<std::string>& workspace_id);

}  // namespace quil::sentinel_cloud
