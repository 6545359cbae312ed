// The meeting rows the trash and the start-up purge work on: moving a
// meeting into the trash and back, listing what lies there, and removing a
// row for good. Each runs on the caller's connection, inside whatever
// transaction the caller holds; the meeting's other rows and files are the
// library's to remove.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

// Stamps deleted_at on the meeting unless it is in the trash already.
// Returns the rows changed.
db::Result<int64_t> trash_meeting_row(db::Connection& conn, std::string_view meeting_id,
                                      const std::optional<std::string>& deleted_at);

// Clears deleted_at (bound as deleted_at, NULL) of a meeting in the trash.
// Returns the rows changed.
db::Result<int64_t> restore_meeting_row(db::Connection& conn, std::string_view meeting_id,
                                        const std::optional<std::string>& deleted_at);

// A meeting in the trash as its list shows it.
struct TrashedMeetingRow {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::string deleted_at;
};

// Every meeting in the trash, latest deleted first. A row that cannot be
// read fails the whole call.
db::Result<std::vector<TrashedMeetingRow>> trashed_meeting_rows(db::Connection& conn);

// Ids of the meetings put in the trash at or before cutoff (RFC 3339),
// those trashed first first, at most limit of them (negative: all).
db::Result<std::vector<std::string>> meeting_ids_deleted_before(db::Connection& conn, std::string_view cutoff,
                                                                int64_t limit = -1);

// Removes the meeting's own row. Returns the rows changed.
db::Result<int64_t> delete_meeting_row(db::Connection& conn, std::string_view meeting_id);

// Whether the meeting's video was uploaded (r2_video_key set); false on any failure.
bool meeting_has_uploaded_video(db::Connection& conn, std::string_view meeting_id);

// "error" meetings of a known duration under limit_sec, with their uploaded
// video's key. Imported meetings are never among them: the user chose that
// file, short or not, and it is no accidental start of a recording. Unreadable rows are skipped; a failed query is logged and
// reads as none.
struct ShortErrorMeeting {
  std::string id;
  std::optional<std::string> r2_video_key;
};
std::vector<ShortErrorMeeting> read_short_error_meetings(db::Connection& conn, int64_t limit_sec);

}  // namespace quil::meetings
