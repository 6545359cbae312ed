#include "team_share/settings.hpp"

#include <fmt/format.h>

#include <array>

#include "db/preference_accessors.hpp"
#include "preferences/preferences.hpp"
#include "team_share/preference_accessors.hpp"
#include "team_share/rows.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"

namespace quil::team_share {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

constexpr std::string_view kAllSettingsColumns = "workspace_id,retention_days,deleted_hold_days,enforce_auto_share";
constexpr std::string_view kOlderSettingsColumns = "workspace_id,retention_days,deleted_hold_days";
constexpr std::string_view kAutoShareKey = "auto_team_share_enabled";

std::shared_ptr<spdlog::logger> settings_log() { return util::logger("quil::team_share"); }

JsonRead<WorkspaceSettings> read_settings_row(JsonReader& in) {
  using S = WorkspaceSettings;
  static const std::array<JsonField<S>, 4> fields = {{
      {"workspace_id", "", true, util::read_member<&S::workspace_id>},
      {"retention_days", "", false,
       [](JsonReader& r, S& s) { return util::assign(s.retention_days, read_optional_i64(r)); }},
      {"deleted_hold_days", "", true,
       [](JsonReader& r, S& s) { return util::assign(s.deleted_hold_days, read_i64(r)); }},
      {"enforce_auto_share", "", false, util::read_member<&S::enforce_auto_share>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct WorkspaceSettingsRow", ""});
}

// One upsert of the workspace's row naming only the columns of body.
std::expected<void, CommandError> upsert_settings(const CloudCtx& ctx, const OrderedJson& body, std::string_view phrase) {
  auto reply = send(ctx, {.method = "POST",
                          .target = "/rest/v1/workspace_settings?on_conflict=workspace_id",
                          .json_body = compact_json(body),
                          .prefer = kPreferUpsert});
  if (!reply) return std::unexpected(transport_failure(phrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(phrase, *reply));
  return {};
}

}  // namespace

OrderedJson to_json(const WorkspaceSettings& settings) {
  return QUIL_JSON_FIELDS(settings, workspace_id, retention_days, deleted_hold_days, enforce_auto_share);
}

std::expected<std::vector<WorkspaceSettings>, std::string> read_workspace_settings_rows(std::string_view body) {
  auto rows =
      util::read_whole(body, [](JsonReader& in) { return util::read_list<WorkspaceSettings>(in, read_settings_row); });
  if (!rows) return std::unexpected(rows.error().message());
  return std::move(*rows);
}

std::expected<WorkspaceSettings, CommandError> fetch_workspace_settings_select(const CloudCtx& ctx,
                                                                              std::string_view workspace_id,
                                                                              std::string_view columns) {
  constexpr std::string_view kPhrase = "保持期間設定の取得に失敗しました";
  auto reply = send(ctx, {.method = "GET",
                          .target = fmt::format("/rest/v1/workspace_settings?workspace_id=eq.{}&select={}&limit=1",
                                                urlencoded(workspace_id), columns)});
  if (!reply) return std::unexpected(transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(kPhrase, *reply));
  auto rows = read_workspace_settings_rows(reply->body);
  if (!rows) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, fmt::format("レスポンスのパースに失敗しました: {}", rows.error())});
  }
  if (rows->empty()) return WorkspaceSettings{.workspace_id = std::string(workspace_id)};
  return std::move(rows->back());
}

std::expected<WorkspaceSettings, CommandError> fetch_workspace_settings(const CloudCtx& ctx,
                                                                       std::string_view workspace_id) {
  auto all = fetch_workspace_settings_select(ctx, workspace_id, kAllSettingsColumns);
  if (all) return all;
  settings_log()->warn(
      "[team-admin] enforce_auto_share select failed for workspace {}, retrying without it (migration may not be "
      "applied yet)",
      workspace_id);
  auto older = fetch_workspace_settings_select(ctx, workspace_id, kOlderSettingsColumns);
  if (older) older->enforce_auto_share.reset();
  return older;
}

std::expected<WorkspaceSettings, CommandError> team_get_settings(auth::AuthState& auth, const security::KeyManager& keys,
                                                                std::string_view workspace_id) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  return fetch_workspace_settings(*ctx, workspace_id);
}

std::expected<void, CommandError> team_update_settings(auth::AuthState& auth, const security::KeyManager& keys,
                                                      std::string_view workspace_id,
                                                      std::optional<int64_t> retention_days) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  OrderedJson body = OrderedJson::object();
  body["workspace_id"] = workspace_id;
  body["retention_days"] = or_null(retention_days);
  body["updated_at"] = backend_now();
  if (auto done = upsert_settings(*ctx, body, "保持期間設定の更新に失敗しました"); !done) return done;
  settings_log()->info("Workspace retention settings updated: {}", workspace_id);
  return {};
}

std::expected<void, CommandError> team_update_enforce_auto_share(auth::AuthState& auth,
                                                                const security::KeyManager& keys,
                                                                std::string_view workspace_id, bool enforce) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  OrderedJson body = OrderedJson::object();
  body["workspace_id"] = workspace_id;
  body["enforce_auto_share"] = enforce;
  body["updated_at"] = backend_now();
  if (auto done = upsert_settings(*ctx, body, "ワークスペース方針の更新に失敗しました"); !done) return done;
  settings_log()->info("Workspace enforce_auto_share updated: {} -> {}", workspace_id, enforce ? "true" : "false");
  return {};
}

OrderedJson to_json(const AutoShareStatus& status) {
  return QUIL_JSON_FIELDS(status, enabled, enforced);
}

std::expected<AutoShareStatus, CommandError> team_sync_auto_share_enforcement(const TeamStates& states,
                                                                             std::string_view workspace_id) {
  auto ctx = resolve_ctx(states.auth, states.keys);
  if (!ctx) return std::unexpected(ctx.error());
  auto settings = fetch_workspace_settings(*ctx, workspace_id);
  if (!settings) return std::unexpected(settings.error());
  const bool enforced = settings->enforce_auto_share.value_or(false);
  bool enabled = false;
  {
    auto conn = states.db.lock();
    if (!conn) return std::unexpected(CommandError{ErrorKind::Storage, fmt::format("DB ロックに失敗: {}", conn.error().message())});
    auto stored = team_share::get_auto_team_share_enabled(**conn);
    if (!stored) return std::unexpected(fmt::format("設定の読み込みに失敗しました: {}", stored.error()));
    enabled = *stored;
  }
  if (enforced && !enabled) {
    auto conn = states.db.lock();
    if (!conn) return std::unexpected(CommandError{ErrorKind::Storage, fmt::format("DB ロックに失敗: {}", conn.error().message())});
    if (auto saved = preferences::update_single_preference(**conn, kAutoShareKey, "true"); !saved) {
      settings_log()->warn("[team-admin] failed to persist enforced auto_team_share_enabled: {}", saved.error().text());
    }
  }
  return AutoShareStatus{.enabled = enabled || enforced, .enforced = enforced};
}

}  // namespace quil::team_share
