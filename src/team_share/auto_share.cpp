#include "team_share/auto_share.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "db/preference_rows.hpp"
#include "meetings/meetings.hpp"
#include "team_share/preference_accessors.hpp"
#include "team_share/share.hpp"
#include "team_share/workspaces.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::team_share {
namespace {

constexpr std::string_view kPersonalWorkspaceKey = "personal_workspace_id";
constexpr std::string_view kBackfillDoneKey = "team_share_backfill_done_v1";
constexpr std::string_view kBackfillOffsetKey = "team_share_backfill_offset_v1";
constexpr std::string_view kBackfillFailureKey = "team_share_backfill_had_failure_v1";

std::shared_ptr<spdlog::logger> team_log() { return util::logger("quil::team_share"); }

std::optional<nlohmann::json> read_json_row(db::Connection& conn, std::string_view key,
                                            std::optional<db::DbError>* error = nullptr) {
  auto row = db::read_row(conn, key);
  if (!row) {
    if (error != nullptr) *error = row.error();
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  auto parsed = util::parse_json(**row);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<void, std::string> write_row(db::Connection& conn, std::string_view key, std::string_view value,
                                           std::string_view setter) {
  auto saved = db::upsert_row(conn, key, value);
  if (!saved) return std::unexpected(fmt::format("{} failed: {}", setter, saved.error().message()));
  return {};
}

// The automatic share's target: the remembered workspace, else the user's
// only one.
std::optional<std::string> auto_share_target(const TeamStates& states) {
  {
    auto conn = states.db.lock();
    if (!conn) return std::nullopt;
    auto last = get_last_shared_workspace_id(**conn);
    if (last && *last && !(*last)->empty()) return **last;
  }
  auto workspaces = cloud_list_workspaces(states.auth, states.keys);
  if (workspaces && workspaces->size() == 1) return workspaces->front().id;
  return std::nullopt;
}

}  // namespace

std::expected<void, CommandError> run_auto_team_share_for_meeting(CommandHost& app, const std::filesystem::path& data_dir,
                                                                 const std::string& meeting_id) {
  {
    auto conn = db::init_db(data_dir);
    if (!conn) {
      team_log()->warn("[auto-team-share] DB init failed for {}: {}", meeting_id, conn.error().message());
      return std::unexpected("DB init failed: " + conn.error().message());
    }
    auto enabled = team_share::get_auto_team_share_enabled(*conn);
    if (!enabled) {
      team_log()->warn("[auto-team-share] read pref failed: {}", enabled.error());
      return std::unexpected("read pref failed: " + enabled.error());
    }
    if (!*enabled) return {};
  }
  auto states = team_states(app);
  if (!states) {
    team_log()->warn("[auto-team-share] share failed for {}: the application's session or store is unavailable",
                     meeting_id);
    return std::unexpected(std::string("the application's session or store is unavailable"));
  }
  auto workspace = auto_share_target(*states);
  if (!workspace) {
    team_log()->info("[auto-team-share] no resolvable workspace for {}, skipping (not an error)", meeting_id);
    return {};
  }
  if (auto shared = team_share_meeting(*states, meeting_id, *workspace); !shared) {
    team_log()->warn("[auto-team-share] share failed for {}: {}", meeting_id, shared.error().text());
    return std::unexpected(shared.error());
  }
  team_log()->info("[auto-team-share] shared {} to workspace {}", meeting_id, *workspace);
  return {};
}

std::expected<std::string, CommandError> ensure_personal_workspace(const TeamStates& states) {
  if (auto conn = states.db.lock()) {
    auto stored = get_personal_workspace_id(**conn);
    if (stored && *stored) return **stored;
  }
  auto workspaces = cloud_list_workspaces(states.auth, states.keys);
  if (!workspaces) return std::unexpected(workspaces.error());
  std::optional<std::string> id;
  for (const auto& workspace : *workspaces) {
    if (workspace.name == kPersonalWorkspaceName && workspace.role == "owner") {
      id = workspace.id;
      break;
    }
  }
  if (!id) {
    auto created = cloud_create_workspace(states.auth, states.keys, kPersonalWorkspaceName);
    if (!created) return std::unexpected(created.error());
    id = std::move(*created);
  }
  if (auto conn = states.db.lock()) {
    (void)set_personal_workspace_id(**conn, *id);
    (void)set_last_shared_workspace_id(**conn, *id);
  }
  return *id;
}

OrderedJson to_json(const BackfillReport& report) {
  return QUIL_JSON_FIELDS(report, total, shared, failed);
}

std::expected<BackfillReport, std::string> team_share_backfill_all(
    const TeamStates& states, std::string_view workspace_id,
    const std::function<void(std::chrono::milliseconds)>& pause) {
  if (auto conn = states.db.lock()) {
    auto done = get_backfill_done(**conn);
    if (done && *done) return BackfillReport{};
  }
  std::vector<std::string> ready;
  size_t start = 0;
  bool stored_failure = false;
  {
    auto conn = states.db.lock();
    if (!conn) return std::unexpected(fmt::format("DB ロックに失敗: {}", conn.error().message()));
    auto meetings = meetings::get_meetings(**conn);
    if (!meetings) return std::unexpected(fmt::format("会議一覧の取得に失敗: {}", meetings.error().message()));
    for (auto& meeting : *meetings) {
      if (meeting.status == "ready") ready.push_back(std::move(meeting.id));
    }
    start = static_cast<size_t>(std::min<uint64_t>(get_backfill_offset(**conn), ready.size()));
    stored_failure = get_backfill_had_failure(**conn);
  }
  BackfillReport report{.total = ready.size()};
  const size_t end = std::min(ready.size(), start + kBackfillBatch);
  for (size_t i = start; i < end; ++i) {
    if (auto shared = team_share_meeting(states, ready[i], workspace_id); shared) {
      ++report.shared;
    } else {
      ++report.failed;
      team_log()->warn("[team-share-backfill] {}: {}", ready[i], shared.error().text());
    }
    team_log()->info("[team-share-backfill] {}/{} processed", i + 1, report.total);
    if (i + 1 < end) pause(kBackfillPause);
  }

  const bool reached = end >= ready.size();
  if (auto conn = states.db.lock()) {
    if (reached) {
      if (!stored_failure && report.failed == 0) (void)set_backfill_done(**conn, true);
      (void)set_backfill_offset(**conn, 0);
      (void)set_backfill_had_failure(**conn, false);
    } else {
      (void)set_backfill_offset(**conn, end);
      (void)set_backfill_had_failure(**conn, stored_failure || report.failed > 0);
    }
  }
  if (report.failed != 0) {
    team_log()->warn("[team-share-backfill] run complete: {}/{} failed in this batch", report.failed, end - start);
  }
  return report;
}

std::expected<bool, std::string> get_backfill_done(db::Connection& conn) {
  std::optional<db::DbError> error;
  auto value = read_json_row(conn, kBackfillDoneKey, &error);
  if (error) return std::unexpected(fmt::format("get_backfill_done failed: {}", error->message()));
  return value && value->is_boolean() && value->get<bool>();
}

std::expected<void, std::string> set_backfill_done(db::Connection& conn, bool done) {
  return write_row(conn, kBackfillDoneKey, done ? "true" : "false", "set_backfill_done");
}

uint64_t get_backfill_offset(db::Connection& conn) {
  auto value = read_json_row(conn, kBackfillOffsetKey);
  return value && value->is_number_unsigned() ? value->get<uint64_t>() : 0;
}

std::expected<void, std::string> set_backfill_offset(db::Connection& conn, uint64_t offset) {
  return write_row(conn, kBackfillOffsetKey, std::to_string(offset), "set_backfill_offset");
}

bool get_backfill_had_failure(db::Connection& conn) {
  auto value = read_json_row(conn, kBackfillFailureKey);
  return value && value->is_boolean() && value->get<bool>();
}

std::expected<void, std::string> set_backfill_had_failure(db::Connection& conn, bool had_failure) {
  return write_row(conn, kBackfillFailureKey, had_failure ? "true" : "false", "set_backfill_had_failure");
}

std::expected<std::optional<std::string>, std::string> get_personal_workspace_id(db::Connection& conn) {
  std::optional<db::DbError> error;
  auto value = read_json_row(conn, kPersonalWorkspaceKey, &error);
  if (error) return std::unexpected(fmt::format("get_personal_workspace_id failed: {}", error->message()));
  if (!value || !value->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(value->get<std::string>());
}

std::expected<void, std::string> set_personal_workspace_id(db::Connection& conn, std::string_view workspace_id) {
  return write_row(conn, kPersonalWorkspaceKey, compact_json(nlohmann::json(workspace_id)),
                   "set_personal_workspace_id");
}

}  // namespace quil::team_share
