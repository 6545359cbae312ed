// The shared library: what the members of a cloud workspace see of the
// meetings shared into it (share.hpp writes them). The list of a
// workspace's meetings, newest share first and a page at a time; one
// meeting opened with its notes and transcript; and the withdrawal of a
// meeting, which keeps the row with status "deleted". Reads ask only for
// rows whose status is "active". Nothing local is read or written, nothing
// is cached, and who may read or withdraw a row is the backend's row
// security on the caller's token.
//
//   list    GET   /rest/v1/shared_meetings?workspace_id=eq.<ws>&status=eq.active
//                 &select=<the eight summary columns>&order=shared_at.desc&limit=&offset=
//   open    GET   /rest/v1/shared_meetings?id=eq.<id>&status=eq.active&select=<...>,
//                 notes_json,transcript_json&limit=1
//   unshare PATCH /rest/v1/shared_meetings?id=eq.<id>&select=id {"deleted_at","status":"deleted"}
//                 Prefer: return=representation
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "security/key_manager.hpp"
#include "team_share/rows.hpp"
#include "util/json.hpp"

namespace quil::team_share {

inline constexpr std::string_view kNotShared = "この会議は共有されていません（共有解除された可能性があります）";

// One row of shared_meetings as the backend answers it. Required (null is
// as bad as missing): id, workspace_id, owner_user_id, shared_at; optional
// (missing or null: none): title, date, duration_sec (a whole number),
// participants, notes_json (a FrontendNotes object); transcript_json may be
// missing (empty) but not null.
struct SharedMeetingRow {
  std::string id;
  std::string workspace_id;
  std::string owner_user_id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<int64_t> duration_sec;
  std::optional<std::string> participants;
  std::string shared_at;
  std::optional<meetings::FrontendNotes> notes_json;
  std::vector<meetings::FrontendSegment> transcript_json;
};

// A reply body as rows: a JSON array of objects read strictly (keys exact,
// a key given twice, a missing required one or a value of the wrong type
// fails the whole answer; unknown keys are passed over). Error: the
// reader's text.
std::expected<std::vector<SharedMeetingRow>, std::string> read_shared_meeting_rows(std::string_view body);

// {"id","workspace_id","owner_user_id","title","date","duration_sec",
// "participants","shared_at"}: every key written, null for none.
OrderedJson summary_json(const SharedMeetingRow& row);
// The summary's keys, then "notes" (FrontendNotes object or null) and
// "transcript" (FrontendSegment objects).
OrderedJson detail_json(const SharedMeetingRow& row);

// The workspace's active shared meetings, one page, newest share first as
// the backend sorts them. Blocks for up to the client's time-out;
// thread-safe. Errors: resolve_ctx's, "チーム共有一覧の取得に失敗しました: <client>",
// "チーム共有一覧の取得に失敗しました (<err_body>)", "レスポンスのパースに失敗しました: <reader>".
std::expected<std::vector<SharedMeetingRow>, CommandError> team_list_shared(auth::AuthState& auth,
                                                                            const security::KeyManager& keys,
                                                                            std::string_view workspace_id,
                                                                            const Page& page);

// One active shared meeting with its notes and transcript. Errors: as the
// list, with "共有会議の取得に失敗しました"; kNotShared (NotFound) when no active
// row with that id is visible to the caller.
std::expected<SharedMeetingRow, CommandError> team_get_shared(auth::AuthState& auth, const security::KeyManager& keys,
                                                              std::string_view id);

// Withdraws the shared meeting: status "deleted", deleted_at now. Logs
// "Meeting unshared: <id>". Errors: resolve_ctx's, "共有解除に失敗しました:
// <client>", "共有解除に失敗しました (<err_body>)", no_row_changed("共有解除に失敗しました")
// when the backend changed no row (no such row, or not the caller's to
// withdraw).
std::expected<void, CommandError> team_unshare_meeting(auth::AuthState& auth, const security::KeyManager& keys,
                                                       std::string_view meeting_id);

}  // namespace quil::team_share
