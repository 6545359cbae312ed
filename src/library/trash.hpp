// The trash and permanent deletion of meetings.
//
// Deleting a meeting from the pages moves it to the trash: the row keeps
// its transcript, notes and files and carries deleted_at, the UTC time of
// the move in RFC 3339 form ("2025-03-01T09:15:42.123456+00:00"; such
// values compare as text in time order). The meeting list leaves trashed
// meetings out; reading one by id still finds it. Trashed meetings can be
// listed and restored.
//
// Permanent deletion (the page command and the start-up purges alike)
// removes the meeting row and the rows of its dependent tables in one
// transaction, which also puts the meeting's files on the list of pending
// removals (table pending_media_removals). Only once that has committed are
// the files removed and the meeting taken off the list, so a failed or
// interrupted deletion never leaves a meeting without its recording, and an
// interruption after the commit leaves the list, which the next start
// finishes: no file is left for good that no row names. The uploaded video
// copy is deleted last, through the signing service.
//
// Moves to and from the trash are handed to device sync on the same
// connection, and so is a permanent deletion the user asks for (as the
// status "deleted"); the start-up purges are not, as every device runs them. Deleting (to the trash or for good)
// appends one audit record per meeting; restoring appends none. A failed
// hand-over or audit write is logged as a warning and never fails the call.
//
// Store operations run on a connection the caller holds (the shared one
// under DbState's lock, or one of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "recordings/folders.hpp"
#include "screen_recorder/cloud_delete.hpp"
#include "util/batch_pause.hpp"
#include "util/json.hpp"

namespace quil::library {

// Meetings a bulk command moves to or out of the trash in one transaction,
// and deletes for good in one: each batch holds the store only for its own
// rows (a deletion's files go after its commit, with the store let go),
// and a pause as long as the batch took (util/batch_pause.hpp) follows, so
// the store's other commands get in between the batches; after it, the
// writers on other connections that began waiting for the store during
// the batch go first (db::let_waiting_writers_in).
inline constexpr size_t kBulkMoveBatch = 100;
inline constexpr size_t kBulkDeleteBatch = 5;

// One trashed meeting as the trash page lists it.
struct DeletedMeetingView {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::string deleted_at;

  bool operator==(const DeletedMeetingView&) const = default;
};

// {"id", "title", "date", "deleted_at"} in this order; absent values null.
OrderedJson to_json(const DeletedMeetingView& view);

// Moves each live meeting of the list to the trash, in order, all with one
// deleted_at taken once per call, and queues an update change
// {"deleted_at": <time>} for each meeting moved, which is then announced
// as "trashed" on the record events. An unknown id or a meeting
// already in the trash changes nothing (it keeps its first deleted_at) and
// queues nothing. Returns how many moved; an empty list touches nothing. A
// database error ends the call; the meetings moved before it stay trashed.
db::Result<int64_t> soft_delete_meetings(db::Connection& conn, std::span<const std::string> meeting_ids);

// Takes each trashed meeting of the list out of the trash, queues an
// update change {"deleted_at": null} for it and announces it as
// "restored"; otherwise as soft_delete_meetings.
db::Result<int64_t> restore_meetings(db::Connection& conn, std::span<const std::string> meeting_ids);

// A move to or out of the trash made on another device and brought here by
// device sync: deleted_at set moves the live meeting to the trash with that
// time (where the trash's own rules remove it later), nullopt takes a
// trashed one out. Nothing is queued for device sync and no audit record
// is written: the device where the user acted did both. True when the row
// changed. A database error is answered as it is.
db::Result<bool> apply_trash_move_from_sync(db::Connection& conn, std::string_view meeting_id,
                                            const std::optional<std::string>& deleted_at);

// Every trashed meeting, most recently trashed first. One row that cannot
// be read (id or deleted_at not text, say) fails the whole listing.
db::Result<std::vector<DeletedMeetingView>> get_deleted_meetings(db::Connection& conn);

// Ids of trashed meetings whose deleted_at is at or before cutoff (text in
// the form of deleted_at), those trashed first first, at most limit of them
// (negative: all).
db::Result<std::vector<std::string>> get_meetings_deleted_before(db::Connection& conn, std::string_view cutoff,
                                                                 int64_t limit = -1);

// Deletes, in one transaction, for each meeting in order: its rows of every
// table listed in meeting_deleters.hpp, each by the table's owner (those
// that may be missing only where they exist); then the meeting row, after putting its files (audio_path and video_path
// as the row held them) on the list of pending removals. Returns the number
// of dependent rows removed (the meeting rows are not counted); an empty
// list commits an empty transaction and returns 0. A failure on one of the
// tables that may be missing is logged as a warning ("delete: skipping
// <table> for meeting <id>: <error>") and leaves that table's rows; any
// other failure rolls back everything: "Failed to start delete transaction:
// ", "Failed to delete from <table>: ", "Failed to queue file removal: ",
// "Failed to delete meeting row: " or "Failed to commit delete transaction:
// " followed by the database error. Once committed, each meeting is
// announced as "deleted" on the record events. Removes no file: see
// finish_pending_media_removals.
std::expected<int64_t, std::string> delete_meeting_rows(db::Connection& conn, std::span<const std::string> meeting_ids);

// Removes the files of every meeting on the list of pending removals, then
// takes it off the list. A meeting's files: its audio and the spools a
// recording keeps until it is saved (audio::capture_files; overwritten,
// then removed: scheduler::secure_delete), its video_path, its local video files
// (screen_recorder::local_video_files), and the sidecars in the folder of
// video_path, or else in the "video" folder beside the audio. Only files
// inside the recordings folders are touched, and symbolic links never. A
// meeting stays on the list, with the warning "file removal for meeting
// <id> left <n> file(s) for the next start", while one of its files still
// exists that could be removed. Returns how many meetings left the list; a
// database error is logged as a warning ("pending file removals: <error>").
// Called after every permanent deletion and once at every start.
size_t finish_pending_media_removals(db::Connection& conn, const recordings::RecordingFolders& folders);
// The same on the shared connection, whose lock is held only to read the
// list and to take the finished meetings off it: the files are removed
// while the store's other commands run.
size_t finish_pending_media_removals(db::DbState& state, const recordings::RecordingFolders& folders);

// The one way meetings leave for good: an audit record per id
// (MeetingDeleted; a failed write is logged as "<audit_failure_context>:
// <error>"), delete_meeting_rows, and after its commit
// finish_pending_media_removals. Answers delete_meeting_rows' result; when
// it fails no file is touched.
std::expected<int64_t, std::string> delete_meetings_for_good(db::Connection& conn,
                                                             const recordings::RecordingFolders& folders,
                                                             std::span<const std::string> meeting_ids,
                                                             std::string_view audit_failure_context);

// What delete_meetings_for_good does, inside tx, a transaction the caller
// began on conn (BEGIN IMMEDIATE, so what it read to choose the meetings
// still holds): audit records and rows, then the commit, then the files.
// Errors as delete_meetings_for_good's; on one, tx rolls back with the
// audit records.
std::expected<int64_t, std::string> delete_meetings_for_good_in(db::Transaction tx, db::Connection& conn,
                                                                const recordings::RecordingFolders& folders,
                                                                std::span<const std::string> meeting_ids,
                                                                std::string_view audit_failure_context);

// The ids of the list, in order, whose row has an uploaded video copy
// (r2_video_key set). A failed read counts as no copy. Read it before the
// rows go.
std::vector<std::string> meetings_with_uploaded_video(db::Connection& conn, std::span<const std::string> meeting_ids);

// Page commands, safe to call from any thread. The bulk ones take the
// sleeper of their pauses between batches (the real one by default). Each borrows the shared
// connection for its database work; a broken lock answers
// "Lock error: <lock's text>". Arguments arrive as the JSON keys named in
// each comment.
namespace cmd {

// delete_meeting {meetingId} -> null: audit record, then to the trash. Also
// null when nothing changed. "Failed to soft-delete meeting: <db error>".
CommandResult delete_meeting(db::DbState& state, std::string_view meeting_id);

// delete_meetings {meetingIds} -> null. "No meetings selected" for an empty
// list (nothing written); "Failed to soft-delete meetings: <db error>". In
// batches of kBulkMoveBatch, each with its audit records in one
// transaction; a database error ends the call, the moves before it kept.
CommandResult delete_meetings(db::DbState& state, std::span<const std::string> meeting_ids,
                              const util::BatchPause::Sleep& pause_sleep = util::sleep_for_real);

// list_deleted_meetings {} -> [DeletedMeetingView].
// "Failed to list deleted meetings: <db error>".
CommandResult list_deleted_meetings(db::DbState& state);

// restore_meetings {meetingIds} -> number restored. "No meetings selected"
// for an empty list; "Failed to restore meetings: <db error>". In batches
// as delete_meetings.
CommandResult restore_meetings(db::DbState& state, std::span<const std::string> meeting_ids,
                               const util::BatchPause::Sleep& pause_sleep = util::sleep_for_real);

// permanently_delete_meetings {meetingIds} -> null, for trashed and live
// meetings alike. In batches of kBulkDeleteBatch: under the lock, the
// batch's ids with an uploaded video, their audit records, delete_meeting_rows
// and their device-sync tombstones; then, with the lock let go, the batch's
// files. Once every batch is done (or one failed), the uploaded videos of
// the meetings deleted are deleted one after the other through cloud; the
// reply waits for them, so the command layer runs this on the task runtime.
// Errors: "No meetings selected" (nothing written) or delete_meeting_rows'
// error (that batch deleted nothing, no file of it touched; the batches
// before it are deleted for good).
CommandResult permanently_delete_meetings(db::DbState& state, const recordings::RecordingFolders& folders,
                                          const screen_recorder::VideoCloud& cloud,
                                          std::span<const std::string> meeting_ids,
                                          const util::BatchPause::Sleep& pause_sleep = util::sleep_for_real);

}  // namespace cmd

}  // namespace quil::library
