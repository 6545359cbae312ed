// The start-up purges: meetings that ended in "error" too short to be a
// recording, and meetings in the trash for 30 days or more; and, before
// every other pass, the file removals an interrupted deletion left. Each
// runs once per start from the start-up routine, in this order (the screen
// recorder's orphan-video clean-up runs between the two purges). The trash
// purge, which may have thousands of segments to delete, runs on a start-up
// thread of its own, so the first command is answered without waiting for
// it.
//
// Both purges delete the way permanent deletion does
// (delete_meetings_for_good, library/trash.hpp): an audit record per
// meeting, the rows with their files queued in one transaction, then the
// files (recording, videos, sidecars; only inside the recordings folders);
// no device-sync change. Database and file failures are logged as warnings
// and never stop start-up.
//
// The short-error purge holds the shared connection's lock for its
// database and file work; the trash purge works on a connection of its own
// to the same file, a batch at a time, so no command waits behind it. Each
// returns the ids, in order,
// whose uploaded videos are still to be deleted. The start-up routine hands
// them to one background task
// (screen_recorder::delete_r2_objects_best_effort) and does not wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "recordings/folders.hpp"
#include "util/retry.hpp"
#include "util/time.hpp"

namespace quil::library {

// An "error" meeting known to be shorter than this is purged.
inline constexpr int64_t kShortRecordingLimitSec = 8;
// A trashed meeting whose deleted_at is at or before now minus this is purged.
inline constexpr std::chrono::seconds kTrashHold{2'592'000};

// Finishes the file removals that a deletion killed after its commit left
// (finish_pending_media_removals); when some were finished, the Info line
// "finished {} pending file removal(s) of deleted meetings". The one error,
// which stops start-up: "failed to lock DB for pending file removals".
std::expected<void, std::string> finish_pending_removals(db::DbState& state,
                                                         const recordings::RecordingFolders& folders);

// Purges the meetings with status "error" and a duration_sec under 8
// seconds, trashed ones included, with their files. One without a duration
// stays: it may be a long recording whose save failed; an imported one
// stays too, since the user chose it. When the row
// deletion fails nothing is removed and no id is returned. The one error,
// which stops start-up: "failed to lock DB for cleanup".
std::expected<std::vector<std::string>, std::string> cleanup_short_error_meetings(
    db::DbState& state, const recordings::RecordingFolders& folders);

// The trash purge deletes this many meetings per transaction and pauses
// this long between two, so that another writer waiting for the store
// gets it in between (a transaction
// costs a few tens of milliseconds on a large library, about the same for
// one meeting as for four: the batch keeps their number down).
inline constexpr int64_t kTrashPurgeBatch = 4;
inline constexpr std::chrono::milliseconds kTrashPurgePause{5};
// The start-up's purge begins this long after its thread starts, so that
// start-up's later steps and the first commands, which take the same lock,
// never wait behind its transactions.
inline constexpr std::chrono::seconds kTrashPurgeDelay{1};

// Whether a meeting trashed at or before now minus 30 days waits to be
// purged: the start-up step's check, one indexed read under the lock. A
// failed read logs the purge's warning "cleanup_expired_trash: failed to
// query trashed meetings: <db error>" and answers false. The one error,
// which stops start-up: "failed to lock DB for trash cleanup".
std::expected<bool, std::string> expired_trash_waits(db::DbState& state, util::SystemTime now);

// Purges the meetings trashed at or before now minus 30 days, with their
// files, those trashed first first, kTrashPurgeBatch meetings per
// transaction, on a connection of its own to the shared connection's file
// (with its field key), never holding the shared connection's lock, with a
// call of pause (when given) with kTrashPurgePause between two, after which
// the writers that began waiting for the store during the last transaction
// go first (db::let_waiting_writers_in). Each
// transaction takes the store's write lock before it reads the meetings it
// deletes, so a meeting restored from the trash meanwhile stays. A
// connection that cannot be opened is logged as a failed read. A failed read or row deletion is logged as a
// warning and ends the purge: the meetings of that transaction and after it
// stay for the next start, the ones purged before are gone. Once stop is
// requested it ends before the next transaction; the rest waits for the
// next start. Logs "cleanup_expired_trash: purged <n> meeting(s) past the
// 30-day trash hold (<m> with R2 objects to purge)" for what it purged. The
// one error: "failed to lock DB for trash cleanup" (at start-up: the step's
// thread ends through the crash path).
std::expected<std::vector<std::string>, std::string> cleanup_expired_trash(
    db::DbState& state, const recordings::RecordingFolders& folders, util::SystemTime now, std::stop_token stop = {},
    const util::Sleeper& pause = {});

}  // namespace quil::library
