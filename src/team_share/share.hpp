// Sharing one local meeting, with its newest notes and its whole transcript,
// into a cloud workspace: one upsert of the backend row shared_meetings
// keyed by the meeting id, so a meeting lives in at most one workspace and
// sharing it again replaces the row's content (and makes it active again).
//
// The row, one compact JSON object with its keys in this order: id,
// workspace_id, owner_user_id (the signed-in user), title, date,
// duration_sec, notes_json (FrontendNotes object or null), transcript_json
// (FrontendSegment objects by start time; [] when none), participants,
// status ("active"), shared_at (now), has_video, video_expires_at.
//
// After a successful share the workspace is remembered in the preference
// last_shared_workspace_id, the default target of the automatic share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "team_share/cloud.hpp"

namespace quil::team_share {

inline constexpr std::string_view kLastSharedWorkspaceKey = "last_shared_workspace_id";
inline constexpr std::string_view kDeletedMeetingRefused = "削除済みの会議は共有できません";

// The whole share. Blocks for up to the client's time-out; run it on the
// task runtime. The store's lock is held for the local reads only, never
// across the request, and again briefly for the preference. Errors, the
// first that applies: resolve_ctx's; "DB ロックに失敗: <lock>"; "会議が見つか
// りません: <store>" (unknown id); kDeletedMeetingRefused (in the trash:
// nothing is sent); "議事録の読み込みに失敗しました: <store>"; "文字起こしの
// 読み込みに失敗しました: <store>"; "共有に失敗しました: <client>" and
// "共有に失敗しました (<err_body>)". A failed share writes nothing locally;
// a preference that cannot be saved after a good share is only logged.
std::expected<void, CommandError> team_share_meeting(const TeamStates& states, std::string_view meeting_id,
                                                    std::string_view workspace_id);

// The workspace the meeting is shared into: the workspace_id of its active
// shared_meetings row the signed-in user can see, nullopt when it has none
// (never shared, or withdrawn). Blocks for up to the client's time-out.
// Errors: "共有状態の確認に失敗しました: <client>", "共有状態の確認に失敗しました
// (<err_body>)", "レスポンスのパースに失敗しました: <parser>".
std::expected<std::optional<std::string>, CommandError> shared_workspace_of(const CloudCtx& ctx,
                                                                          std::string_view meeting_id);

// Sends the share of a meeting already shared again, with what the store
// holds now, into the workspace it is in; a meeting not shared is left
// alone. Answers whether it was sent. The workspace is not remembered as
// last_shared_workspace_id: sending a copy anew chooses no target. Errors:
// resolve_ctx's, shared_workspace_of's, team_share_meeting's from the local
// reads on. Blocks; run it on the task runtime.
std::expected<bool, CommandError> resend_share_if_shared(const TeamStates& states, std::string_view meeting_id);

// Whether the meeting lies in the trash. Error: "会議が見つかりません:
// <store>" when the statement fails or no row has the id.
std::expected<bool, std::string> meeting_is_deleted(db::Connection& conn, std::string_view meeting_id);

// (has video, expiry): a video only when video_upload_status is "uploaded"
// and r2_video_key is not empty; the expiry (stored as Unix seconds) then as
// RFC 3339 "+00:00" text without fraction, when it is a representable time.
// Any failure, a missing row included, answers (false, nullopt).
std::pair<bool, std::optional<std::string>> meeting_video_state(db::Connection& conn, std::string_view meeting_id);

// The remembered workspace: nullopt without a row or when the value is not
// a JSON string. Error: "get_last_shared_workspace_id failed: <store>".
std::expected<std::optional<std::string>, std::string> get_last_shared_workspace_id(db::Connection& conn);

// Stores the id as a JSON string. Error: "set_last_shared_workspace_id
// failed: <store>".
std::expected<void, std::string> set_last_shared_workspace_id(db::Connection& conn, std::string_view workspace_id);

}  // namespace quil::team_share
