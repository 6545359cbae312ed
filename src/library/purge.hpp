// The start-up purges: meetings that ended in "error" too short to be a
// recording, and meetings in the trash for 30 days or more; and, before
// every other pass, the file removals an interrupted deletion left. Each
// runs once per start from the start-up routine, in this order (the screen
// recorder's orphan-video clean-up runs between the two purges).
//
// Both purges delete the way permanent deletion does
// (delete_meetings_for_good, library/trash.hpp): an audit record per
// meeting, the rows with their files queued in one transaction, then the
// files (recording, videos, sidecars; only inside the recordings folders);
// no device-sync change. Database and file failures are logged as warnings
// and never stop start-up.
//
// Each holds the shared connection's lock for its database (and file) work
// and returns the ids, in order, whose uploaded videos are still to be
// deleted. The start-up routine hands them to one background task
// (screen_recorder::delete_r2_objects_best_effort) and does not wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "recordings/folders.hpp"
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

// Purges the meetings trashed at or before now minus 30 days, with their
// files. The one error, which stops start-up: "failed to lock DB for trash
// cleanup".
std::expected<std::vector<std::string>, std::string> cleanup_expired_trash(
    db::DbState& state, const recordings::RecordingFolders& folders, util::SystemTime now);

}  // namespace quil::library
