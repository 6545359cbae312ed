// A cloud workspace's settings, one row of the backend table
// workspace_settings keyed by workspace_id: how many days shared meetings
// are kept (retention_days), how long deleted ones are held
// (deleted_hold_days, never written here) and whether members must share
// automatically (enforce_auto_share, a later column an older backend may
// lack). This side reads the row, changes the retention or the enforcement
// (upserts naming only their own columns), and brings an enforcement into
// the local switch auto_team_share_enabled, which it only ever turns on.
// Nothing else of the application reads the retention values.
//
//   read    GET  /rest/v1/workspace_settings?workspace_id=eq.<ws>&select=<columns>&limit=1
//   update  POST /rest/v1/workspace_settings?on_conflict=workspace_id
//                Prefer: resolution=merge-duplicates,return=minimal
// Who may change a workspace's settings is the backend's business; its
// refusal comes back as the status error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "team_share/cloud.hpp"
#include "util/json.hpp"

namespace quil::team_share {

// deleted_hold_days of a workspace without a settings row.
inline constexpr int64_t kDefaultDeletedHoldDays = 30;

struct WorkspaceSettings {
  std::string workspace_id;
  std::optional<int64_t> retention_days;
  int64_t deleted_hold_days = kDefaultDeletedHoldDays;
  std::optional<bool> enforce_auto_share;
};

// {"workspace_id","retention_days","deleted_hold_days","enforce_auto_share"},
// null for none.
OrderedJson to_json(const WorkspaceSettings& settings);

// A reply body: a JSON array of rows, each needing workspace_id (string)
// and deleted_hold_days (whole number, not null); retention_days and
// enforce_auto_share may be missing or null. Error: the reader's text.
std::expected<std::vector<WorkspaceSettings>, std::string> read_workspace_settings_rows(std::string_view body);

// One read with the given column list (sent as is). The last row of the
// answer; without one the defaults (the id as given, retention none, hold
// kDefaultDeletedHoldDays, enforcement none). Errors: "保持期間設定の取得に失敗しました:
// <client>", "保持期間設定の取得に失敗しました (<err_body>)", "レスポンスのパースに失敗しました:
// <reader>".
std::expected<WorkspaceSettings, CommandError> fetch_workspace_settings_select(const CloudCtx& ctx,
                                                                              std::string_view workspace_id,
                                                                              std::string_view columns);

// With enforce_auto_share; when that read fails for any reason, a warning
// "[team-admin] enforce_auto_share select failed for workspace <id>,
// retrying without it (migration may not be applied yet)" and a second read
// without the column, whose answer (settings or error) is the result.
std::expected<WorkspaceSettings, CommandError> fetch_workspace_settings(const CloudCtx& ctx,
                                                                       std::string_view workspace_id);

// The commands' routines; each resolves its context first (its error is
// the result, nothing sent). Block for up to the client's time-out;
// thread-safe.
std::expected<WorkspaceSettings, CommandError> team_get_settings(auth::AuthState& auth, const security::KeyManager& keys,
                                                                std::string_view workspace_id);
// retention_days as given (none is sent as null; no bounds). Logs
// "Workspace retention settings updated: <id>". Errors: "保持期間設定の更新に失敗しました:
// <client>", "保持期間設定の更新に失敗しました (<err_body>)".
std::expected<void, CommandError> team_update_settings(auth::AuthState& auth, const security::KeyManager& keys,
                                                      std::string_view workspace_id,
                                                      std::optional<int64_t> retention_days);
// Logs "Workspace enforce_auto_share updated: <id> -> true|false". Errors:
// "ワークスペース方針の更新に失敗しました: <client>", "ワークスペース方針の更新に失敗しました (<err_body>)".
std::expected<void, CommandError> team_update_enforce_auto_share(auth::AuthState& auth,
                                                                const security::KeyManager& keys,
                                                                std::string_view workspace_id, bool enforce);

struct AutoShareStatus {
  bool enabled = false;   // automatic sharing is on for this user after the call
  bool enforced = false;  // the workspace's enforce_auto_share is true
};
// {"enabled","enforced"}.
OrderedJson to_json(const AutoShareStatus& status);

// Reads the settings; when the workspace enforces automatic sharing and the
// local switch is off, turns it on (a failed write is only a warning
// "[team-admin] failed to persist enforced auto_team_share_enabled: <why>").
// Never turns it off. The store is locked for the read and, apart, for the
// write; never across the request. Errors: the settings read's, "DB ロックに失敗:
// <lock>", "設定の読み込みに失敗しました: <store>".
std::expected<AutoShareStatus, CommandError> team_sync_auto_share_enforcement(const TeamStates& states,
                                                                             std::string_view workspace_id);

}  // namespace quil::team_share
