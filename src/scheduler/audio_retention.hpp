// Audio retention: recordings are kept for the number of days the user
// chose (the preference audio_retention_days; negative keeps them for
// ever). The clean-up overwrites and removes the recording files of older
// meetings and clears their audio_path, so the transcript, the notes and the
// meeting stay while the audio is gone. It runs once at start-up on a thread
// of its own and on demand from the settings page.
//
// Every removal goes through the recordings-folder check of
// recordings/folders.hpp: a file outside the recordings folders, or a path
// that is a symbolic link, is never written or removed.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "recordings/folders.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace quil::scheduler {

// The outcome of one clean-up run.
struct CleanupResult {
  uint64_t files_deleted = 0;  // files overwritten and removed by this run
  // Meetings whose audio_path was cleared, in order; includes those whose
  // file was already missing or could not be removed.
  std::vector<std::string> meeting_ids;
  int64_t retention_days = 0;  // the value the run used

  bool operator==(const CleanupResult&) const = default;
};

// {"files_deleted", "meeting_ids", "retention_days"} in this order.
OrderedJson to_json(const CleanupResult& result);

// Overwrites the file's current length once with zero bytes (at most one
// 1 MiB buffer, reused for every chunk; nothing written for an empty file;
// not synced) and removes it. A file that has other names (hard links) is
// only removed: its contents stay for the other names. A failed open or write does not stop the
// removal. Error: "Failed to delete <path as given>: <reason>", where the
// reason is the system's text (a missing file gives "No such file or
// directory") or that of the recordings-folder check, which runs first and
// leaves a refused file untouched. Not thread-safe for the same path.
std::expected<void, std::string> secure_delete(const recordings::RecordingFolders& folders, std::string_view path);

// Removes the recordings of meetings created at least retention_days days
// before now (compared to the second, in SQLite's UTC text form), clearing
// each one's audio_path, also when the file was already missing or could
// not be removed. Meetings in the trash, meetings still "recording" or
// "processing", and empty audio paths are left alone. A negative value does
// nothing. Each update commits on its own. Errors: "Failed to prepare
// cleanup query: <db error>", "Failed to query expired meetings: <db
// error>", "Failed to clear audio_path for meeting <id>: <db error>" (the
// meetings cleared before it stay cleared). Runs on a connection the caller
// holds, file work included.
// Once stop is requested it ends before the next meeting with what it did;
// the rest stays expired for the next run.
std::expected<CleanupResult, std::string> cleanup_old_audio(db::Connection& conn,
                                                            const recordings::RecordingFolders& folders,
                                                            int64_t retention_days, util::SystemTime now,
                                                            std::stop_token stop = {});

// The start-up run: cleanup_old_audio with the retention read at start-up,
// logging its outcome. The expired meetings are listed on a connection of
// its own to the store's file (file: db::store_file of state, read at
// start-up), the files are removed with no lock held, and each meeting's
// reference is cleared under the shared connection's lock alone, so
// commands sharing it never wait for the pass; its own errors
// are logged, not returned. The one error, for the start-up thread to treat
// as fatal: "failed to lock DB for audio cleanup" (broken lock; nothing is
// cleaned). The caller runs it on a thread of its own.
std::expected<void, std::string> run_startup_audio_cleanup(db::DbState& state, const db::StoreFile& file,
                                                           const recordings::RecordingFolders& folders,
                                                           int64_t retention_days, std::stop_token stop = {});

// Page command, safe to call from any thread.
namespace cmd {

// cleanup_old_audio_cmd: no arguments -> CleanupResult. Holds the shared
// connection's lock for the whole run and uses audio_retention_days as
// stored now. Errors: "Lock error: <lock's text>", load_preferences' error
// unchanged, or cleanup_old_audio's.
CommandResult cleanup_old_audio_cmd(db::DbState& state, const recordings::RecordingFolders& folders);

}  // namespace cmd

}  // namespace quil::scheduler
