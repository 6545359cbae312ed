// Meeting records: one row of `meetings` as the pages and the other modules
// see it, the writes that create a meeting and change its title or status,
// and the reads start-up uses to recover unfinished work.
//
// Store operations run on a connection the caller holds (the shared one
// under DbState's lock, or a private one from init_db) and return SQLite's
// error unchanged. Writes that device sync must carry queue a change on the
// same connection; a failed hand-over is logged and never fails the write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "recordings/folders.hpp"
#include "util/json.hpp"

namespace quil::meetings {

// Status values: "recording" (the column default), "processing", "ready",
// "error", "interrupted".
struct Meeting {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> title;
  std::optional<std::string> date;  // RFC 3339 start time
  std::optional<int64_t> duration_sec;
  std::optional<std::string> audio_path;
  std::string status;
  std::string created_at;
  std::optional<std::string> participants;

  bool operator==(const Meeting&) const = default;
};

// Every field in declaration order, snake_case keys, absent values null.
OrderedJson to_json(const Meeting& meeting);

// Inserts the row (created_at and version take their defaults; updated_at is
// now, device_id the connection's device id or NULL while unset) and queues an insert
// change for device sync. Returns the meeting id. A failed insert (an
// existing id, an unknown user_id) queues nothing.
db::Result<std::string> insert_meeting(db::Connection& conn, const Meeting& meeting);

// The meeting, trashed or not. Errors: the no-row error ("Query returned no
// rows") for an unknown id; a ColumnType error when status or created_at is NULL.
db::Result<Meeting> get_meeting(db::Connection& conn, std::string_view meeting_id);

// A stretch of the meeting list: at most limit meetings (every one when
// absent or negative; none for 0) after the first offset (none when absent
// or not above 0).
struct MeetingsPage {
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

// The meetings not in the trash, newest first by created_at (of two made in
// the same second, the later insert first), the stretch page names: every
// one by default. One row that cannot be read fails the whole call.
db::Result<std::vector<Meeting>> get_meetings(db::Connection& conn, MeetingsPage page = {});

// Sets the title, stamps updated_at and device_id, adds one to version, and
// queues an update change carrying the title. An unknown id changes and
// queues nothing and fails with a NoRows error, "no meeting <id>".
db::Result<void> update_meeting_title(db::Connection& conn, std::string_view meeting_id, std::string_view title);

// The title the user typed: stored as update_meeting_title does, and from
// then on kept against generated titles (update_generated_title). An empty
// title hands the naming back to the generated titles.
db::Result<void> update_meeting_title_by_user(db::Connection& conn, std::string_view meeting_id, std::string_view title);

// A title the program made (the date title, the notes' title, a warning):
// written as update_meeting_title does unless the user set the title, in
// which case nothing changes and the answer is false.
db::Result<bool> update_generated_title(db::Connection& conn, std::string_view meeting_id, std::string_view title);

// Sets the status; a given duration or audio path replaces the stored one,
// an absent one keeps it. Touches nothing else; queues an update change of
// the status (and the duration when given) for device sync. A meeting set
// to "ready" is announced as "meeting ready" on the record events.
db::Result<void> update_meeting_status(db::Connection& conn, std::string_view meeting_id, std::string_view status,
                                   std::optional<int64_t> duration_sec, std::optional<std::string> audio_path);

// The user's own memo; nullopt when none was ever set. The no-row error for
// an unknown id. meetings.user_notes is a protected column
// (db/protected_text.hpp): read back decrypted.
db::Result<std::optional<std::string>> get_meeting_user_notes(db::Connection& conn, std::string_view meeting_id);

// Stores the memo as given ("" stays ""), encrypted when the connection
// carries the field key (refused while encryption is on without it). Local
// only: nothing is queued and updated_at is left alone. An unknown id
// changes nothing and is no error.
db::Result<void> set_meeting_user_notes(db::Connection& conn, std::string_view meeting_id, std::string_view notes);

// Ids of "ready" meetings outside the trash that have segments but no notes
// row: their notes are to be generated again.
db::Result<std::vector<std::string>> get_ready_meetings_without_notes(db::Connection& conn);

// (meeting id, audio path) of "processing" meetings outside the trash whose
// audio file exists; the others are left out silently.
db::Result<std::vector<std::pair<std::string, std::string>>> get_processing_meetings_with_audio(db::Connection& conn);

// Marks as "error" every "processing" meeting outside the trash whose row
// was created more than max_age_minutes ago (by created_at, not the
// recording's date) and whose recording cannot be processed: its audio file
// is gone (or was never named), or lies outside the recordings folders,
// which the pipeline never reads from (each of these logged with the
// meeting and the reason). One whose recording exists inside the folders
// can still be processed, and start-up retries it. Returns how many changed.
db::Result<int64_t> fix_stale_processing_meetings(db::Connection& conn, int64_t max_age_minutes,
                                              const recordings::RecordingFolders& folders);

// Page commands, safe to call from any thread. Each borrows the shared
// connection for one call; a broken lock answers "Lock error: <lock's text>".
// Arguments arrive as the JSON keys named in each comment.
namespace cmd {

// {meetingId} -> Meeting. "Meeting not found: <db error>" on any failure.
CommandResult get_meeting(db::DbState& state, std::string_view meeting_id);

// {limit?, offset?} -> [Meeting], the stretch of get_meetings they name
// (every meeting without them). "Failed to get meetings: <db error>".
CommandResult get_meetings(db::DbState& state, MeetingsPage page = {});

// {meetingId, title} -> null. The user's title (update_meeting_title_by_user).
// "Failed to update title: <db error>"; an unknown id gives "Failed to
// update title: no meeting <id>".
CommandResult update_meeting_title_cmd(db::DbState& state, std::string_view meeting_id, std::string_view title);

// {meetingId} -> text or null. "Failed to read user notes: <db error>"
// (an unknown id gives the no-row error).
CommandResult get_user_notes(db::DbState& state, std::string_view meeting_id);

// {meetingId, notes} -> null. Stores the memo as given ("" stays ""); local
// only: nothing is queued and updated_at is left alone. An unknown id is no
// error. "Failed to update user notes: <db error>".
CommandResult set_user_notes(db::DbState& state, std::string_view meeting_id, std::string_view notes);

// {meetingId} -> text or null: the recording's path while its file exists,
// null otherwise. "DB error: <db error>" (an unknown id gives the no-row error).
CommandResult get_meeting_audio_path(db::DbState& state, std::string_view meeting_id);

}  // namespace cmd

}  // namespace quil::meetings
