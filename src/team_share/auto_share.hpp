// Meetings brought into a cloud workspace without the user picking each one:
// the automatic share of a finished meeting, the personal workspace that
// becomes its target, and the back-fill of past meetings in resumable
// batches. Each single share is team_share_meeting (share.hpp).
//
// Preferences (rows of `preferences`, JSON text): auto_team_share_enabled
// (on when never set), last_shared_workspace_id, personal_workspace_id
// (JSON string), team_share_backfill_done_v1 and
// team_share_backfill_had_failure_v1 ("true"/"false") and
// team_share_backfill_offset_v1 (decimal digits). The back-fill keys belong
// to the local database, not to a workspace.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "command/command.hpp"
#include "db/sqlite.hpp"
#include "team_share/cloud.hpp"
#include "util/json.hpp"

namespace quil::team_share {

inline constexpr std::string_view kPersonalWorkspaceName = "マイワークスペース";
// A back-fill call shares at most this many meetings, pausing between two.
inline constexpr size_t kBackfillBatch = 50;
inline constexpr std::chrono::milliseconds kBackfillPause{150};

// The automatic share of one finished meeting. Started once the meeting
// becomes ready (auto_share_listener.hpp), as a detached task that nobody
// waits for: it reports to the log ("[auto-team-share] ...") and answers
// the text of a failure (as logged at warning level) for the meeting's
// page.
//
// Opens its own connection on data_dir for the switch
// auto_team_share_enabled (off: nothing more); then the target is
// last_shared_workspace_id when not empty, else the user's only cloud
// workspace (none or several: an info line, nothing shared); then
// team_share_meeting with the application's states. Blocks; run it on the
// task runtime.
std::expected<void, CommandError> run_auto_team_share_for_meeting(CommandHost& app, const std::filesystem::path& data_dir,
                                                                 const std::string& meeting_id);

// The personal workspace's id: the stored personal_workspace_id when there
// is one (nothing asked, nothing written); else the first listed workspace
// named kPersonalWorkspaceName whose role is "owner", or a new one of that
// name. The id is then stored as personal_workspace_id and as
// last_shared_workspace_id (failures to store are dropped). Errors: those
// of cloud_list_workspaces and cloud_create_workspace, unchanged.
std::expected<std::string, CommandError> ensure_personal_workspace(const TeamStates& states);

struct BackfillReport {
  uint64_t total = 0;   // ready meetings outside the trash: the whole pass
  uint64_t shared = 0;  // shares that succeeded in this call
  uint64_t failed = 0;  // shares that failed in this call
};

// {"total","shared","failed"} in this order.
OrderedJson to_json(const BackfillReport& report);

// One back-fill call: up to kBackfillBatch "ready" meetings (newest first,
// outside the trash) from the stored offset on, shared one by one into
// workspace_id with `pause` between two shares. The pass is done (every
// later call answers zeros at once) only when it reaches the oldest meeting
// with no failure in any of its calls; a pass with a failure starts again
// from the newest. Errors: "DB ロックに失敗: <lock>", "会議一覧の取得に失敗:
// <store>"; failed shares are counted and logged, not errors.
std::expected<BackfillReport, std::string> team_share_backfill_all(
    const TeamStates& states, std::string_view workspace_id,
    const std::function<void(std::chrono::milliseconds)>& pause = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
    });

// The preference helpers, on a connection the caller holds.
// No row or not a JSON boolean: false. Error: "get_backfill_done failed: <store>".
std::expected<bool, std::string> get_backfill_done(db::Connection& conn);
std::expected<void, std::string> set_backfill_done(db::Connection& conn, bool done);
// Every failure: 0.
uint64_t get_backfill_offset(db::Connection& conn);
std::expected<void, std::string> set_backfill_offset(db::Connection& conn, uint64_t offset);
// Every failure: false.
bool get_backfill_had_failure(db::Connection& conn);
std::expected<void, std::string> set_backfill_had_failure(db::Connection& conn, bool had_failure);
// No row or not a JSON string: nullopt. Error: "get_personal_workspace_id failed: <store>".
std::expected<std::optional<std::string>, std::string> get_personal_workspace_id(db::Connection& conn);
std::expected<void, std::string> set_personal_workspace_id(db::Connection& conn, std::string_view workspace_id);

}  // namespace quil::team_share
