// The start-up purges: meetings that ended in "error" too short to be a
// recording, and meetings in the trash for 30 days or more. Each runs once
// per start from the start-up routine, in this order (the screen recorder's
// orphan-video clean-up runs between them).
//
// Both remove rows with delete_meeting_rows (db/trash.hpp) and write no
// audit record and no device-sync change. They differ on disk: the
// short-error purge removes the recording, the video and its sidecars
// (plainly, after the rows are gone, and only inside the recordings
// folders); the trash purge leaves every local file in place. Database and
// file failures are logged as warnings and never stop start-up.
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

// An "error" meeting shorter than this (or without a duration) is purged.
inline constexpr int64_t kShortRecordingLimitSec = 8;
// A trashed meeting whose deleted_at is at or before now minus this is purged.
inline constexpr std::chrono::seconds kTrashHold{2'592'000};

// Purges the meetings with status "error" and duration_sec NULL or under
// 8 seconds, trashed ones included, then removes their files: audio_path,
// video_path, and the sidecars in the folder of video_path or else in the
// "video" folder beside audio_path. When the row deletion fails nothing is
// removed and no id is returned. The one error, which stops start-up:
// "failed to lock DB for cleanup".
std::expected<std::vector<std::string>, std::string> cleanup_short_error_meetings(
    db::DbState& state, const recordings::RecordingFolders& folders);

// Purges the meetings trashed at or before now minus 30 days; their files
// stay on disk. The one error, which stops start-up: "failed to lock DB
// for trash cleanup".
std::expected<std::vector<std::string>, std::string> cleanup_expired_trash(db::DbState& state, util::SystemTime now);

}  // namespace quil::library
