#include "team_share/share.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "db/preference_rows.hpp"
#include "meetings/feature_reads.hpp"
#include "meetings/meeting_videos.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::team_share {
namespace {

std::shared_ptr<spdlog::logger> share_log() { return util::logger("quil::team_share"); }

// What the store gives for one share, read under one lock.
struct LocalMeeting {
  meetings::Meeting meeting;
  std::optional<meetings::FrontendNotes> notes;
  std::vector<meetings::FrontendSegment> segments;
  std::pair<bool, std::optional<std::string>> video;
};

std::expected<LocalMeeting, std::string> read_local(db::DbState& db, std::string_view meeting_id) {
  auto conn = db.lock();
  if (!conn) return std::unexpected(fmt::format("DB ロックに失敗: {}", conn.error().message()));
  auto deleted = meeting_is_deleted(**conn, meeting_id);
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted) return std::unexpected(std::string(kDeletedMeetingRefused));
  LocalMeeting local;
  auto meeting = meetings::get_meeting(**conn, meeting_id);
  if (!meeting) return std::unexpected(fmt::format("会議が見つかりません: {}", meeting.error().message()));
  local.meeting = std::move(*meeting);
  auto notes = meetings::get_meeting_notes(**conn, meeting_id);
  if (!notes) return std::unexpected(fmt::format("議事録の読み込みに失敗しました: {}", notes.error().message()));
  local.notes = std::move(*notes);
  auto segments = meetings::get_meeting_segments(**conn, meeting_id);
  if (!segments)
    return std::unexpected(fmt::format("文字起こしの読み込みに失敗しました: {}", segments.error().message()));
  local.segments = std::move(*segments);
  local.video = meeting_video_state(**conn, meeting_id);
  return local;
}

std::string upsert_body(const LocalMeeting& local, std::string_view meeting_id, std::string_view workspace_id,
                        const CloudCtx& ctx) {
  OrderedJson row = OrderedJson::object();
  row["id"] = meeting_id;
  row["workspace_id"] = workspace_id;
  row["owner_user_id"] = ctx.user_id;
  QUIL_JSON_ADD_FIELDS(row, local.meeting, title, date, duration_sec);
  row["notes_json"] = local.notes ? meetings::to_json(*local.notes) : OrderedJson(nullptr);
  OrderedJson transcript = OrderedJson::array();
  for (const auto& segment : local.segments) transcript.push_back(meetings::to_json(segment));
  row["transcript_json"] = std::move(transcript);
  row["participants"] = or_null(local.meeting.participants);
  row["status"] = "active";
  row["shared_at"] = backend_now();
  row["has_video"] = local.video.first;
  row["video_expires_at"] = or_null(local.video.second);
  return compact_json(row);
}

// Unix seconds as "+00:00" text, when the clock can hold them.
std::optional<std::string> seconds_as_rfc3339(int64_t secs) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return util::to_rfc3339_seconds(util::SystemTime(std::chrono::seconds(secs)));
}

// The share itself: the local reads, then the upsert.
std::expected<void, CommandError> send_share(const TeamStates& states, const CloudCtx& ctx, std::string_view meeting_id,
                                            std::string_view workspace_id) {
  auto local = read_local(states.db, meeting_id);
  if (!local) return std::unexpected(local.error());

  constexpr std::string_view kPhrase = "共有に失敗しました";
  auto reply = send(ctx, {.method = "POST",
                          .target = "/rest/v1/shared_meetings?on_conflict=id",
                          .json_body = upsert_body(*local, meeting_id, workspace_id, ctx),
                          .prefer = kPreferUpsert});
  if (!reply) return std::unexpected(transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(kPhrase, *reply));
  share_log()->info("Meeting shared to workspace: {}", meeting_id);
  return {};
}

}  // namespace

std::expected<void, CommandError> team_share_meeting(const TeamStates& states, std::string_view meeting_id,
                                                    std::string_view workspace_id) {
  auto ctx = resolve_ctx(states.auth, states.keys);
  if (!ctx) return std::unexpected(ctx.error());
  if (auto shared = send_share(states, *ctx, meeting_id, workspace_id); !shared) return shared;
  if (auto conn = states.db.lock()) {
    if (auto saved = set_last_shared_workspace_id(**conn, workspace_id); !saved) {
      share_log()->warn("[team-share] failed to persist last_shared_workspace_id: {}", saved.error());
    }
  }
  return {};
}

std::expected<std::optional<std::string>, CommandError> shared_workspace_of(const CloudCtx& ctx,
                                                                          std::string_view meeting_id) {
  constexpr std::string_view kPhrase = "共有状態の確認に失敗しました";
  auto reply = send(ctx, {.target = fmt::format("/rest/v1/shared_meetings?id=eq.{}&status=eq.active"
                                                "&select=workspace_id&limit=1",
                                                urlencoded(meeting_id))});
  if (!reply) return std::unexpected(transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(kPhrase, *reply));
  auto rows = util::parse_json(reply->body);
  if (!rows) return std::unexpected(CommandError{ErrorKind::ServiceFailed, fmt::format("レスポンスのパースに失敗しました: {}", rows.error())});
  if (!rows->is_array()) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "レスポンスのパースに失敗しました: not an array"});
  for (const auto& row : *rows) {
    auto found = row.is_object() ? row.find("workspace_id") : row.end();
    if (row.is_object() && found != row.end() && found->is_string()) return found->get<std::string>();
  }
  return std::optional<std::string>();
}

std::expected<bool, CommandError> resend_share_if_shared(const TeamStates& states, std::string_view meeting_id) {
  auto ctx = resolve_ctx(states.auth, states.keys);
  if (!ctx) return std::unexpected(ctx.error());
  auto workspace = shared_workspace_of(*ctx, meeting_id);
  if (!workspace) return std::unexpected(workspace.error());
  if (!*workspace) return false;
  if (auto shared = send_share(states, *ctx, meeting_id, **workspace); !shared) return std::unexpected(shared.error());
  return true;
}

std::expected<bool, std::string> meeting_is_deleted(db::Connection& conn, std::string_view meeting_id) {
  auto trashed = meetings::meeting_in_trash(conn, meeting_id);
  if (!trashed) return std::unexpected(fmt::format("会議が見つかりません: {}", trashed.error().message()));
  if (!*trashed) return std::unexpected(fmt::format("会議が見つかりません: {}", db::DbError::no_rows().message()));
  return **trashed;
}

std::pair<bool, std::optional<std::string>> meeting_video_state(db::Connection& conn, std::string_view meeting_id) {
  const std::pair<bool, std::optional<std::string>> none{false, std::nullopt};
  auto video = meetings::read_meeting_video(conn, meeting_id);
  if (!video || !*video) return none;
  const bool uploaded = (*video)->upload_status == std::optional<std::string>("uploaded");
  const auto& key = (*video)->r2_key;
  if (!uploaded || !key || key->empty()) return none;
  const auto& expires = (*video)->expires_at;
  return {true, expires ? seconds_as_rfc3339(*expires) : std::nullopt};
}

std::expected<std::optional<std::string>, std::string> get_last_shared_workspace_id(db::Connection& conn) {
  auto value = db::read_row(conn, kLastSharedWorkspaceKey);
  if (!value) return std::unexpected(fmt::format("get_last_shared_workspace_id failed: {}", value.error().message()));
  if (!*value) return std::optional<std::string>();
  auto parsed = util::parse_json(**value);
  if (!parsed || !parsed->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(parsed->get<std::string>());
}

std::expected<void, std::string> set_last_shared_workspace_id(db::Connection& conn, std::string_view workspace_id) {
  auto saved = db::upsert_row(conn, kLastSharedWorkspaceKey, compact_json(nlohmann::json(workspace_id)));
  if (!saved) return std::unexpected(fmt::format("set_last_shared_workspace_id failed: {}", saved.error().message()));
  return {};
}

}  // namespace quil::team_share
