// The page commands over one meeting's video across its local and cloud
// copies: where to play it from, upload it now, delete it everywhere, and
// free disk space by keeping confirmed videos in the cloud only.
//
// A meeting id from a page only names a row (and the cloud object, to the
// signing service); it never becomes a path. The files these commands read
// or remove are the rows' video_path, and only inside the video folder. Each command holds the store lock for its
// database steps alone, never across a request or a file removal.
// Blocking; run on the task runtime. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "screen_recorder/video_cloud.hpp"

namespace quil::screen_recorder {

inline constexpr std::string_view kMigrateNeedsSignIn = "クラウド移行にはサインインが必要です";
inline constexpr size_t kMigrateBatch = 10;

struct VideoInfo {
  std::string src;            // the local path, or a signed URL of the cloud copy
  uint32_t duration_sec = 0;  // 0 when unknown
  uint64_t size_bytes = 0;
  std::string location;  // "local" or "cloud"
  std::optional<std::string> expires_at;     // Unix seconds as decimal text
  std::optional<std::string> upload_status;  // as stored
};

// Where the meeting's video plays from: the local file whenever it is
// there and readable as a recording (a regular file with one name, in a
// recordings folder; a row naming a file elsewhere offers no local copy);
// else the cloud copy, unless it has expired, nobody is signed in, or the
// copy does not answer (nullopt). It only reads: the row is never changed,
// whatever the service answers. Errors: "DB lock: ..", "DB query: ..".
std::expected<std::optional<VideoInfo>, CommandError> get_video_info(const VideoCloudServices& services,
                                                                    std::string_view meeting_id);

// The row's video as the meeting page names it, without any request:
// "none", "local", "uploading", "uploaded" (local and cloud), "failed"
// (local; the last upload failed), "cloud", "expired".
struct VideoState {
  std::string state;
  std::optional<int64_t> expires_at;
};
std::expected<VideoState, CommandError> get_video_state(const VideoCloudServices& services, std::string_view meeting_id);

// Removes the local file, then the cloud copy, and only after both clears
// the six video columns, so a failure leaves the row as it was, ready for
// another try. A file the row names outside the recordings folders is left
// where it is (logged as a warning) and the row is cleared all the same.
// Errors: "DB lock: ..", "DB query: ..", "DB update: ..", "delete video: <why>".
std::expected<void, CommandError> delete_video(const VideoCloudServices& services, std::string_view meeting_id);

struct VideoMigrateReport {
  uint64_t migrated = 0;
  uint64_t failed = 0;
  uint64_t remaining = 0;
};

// Up to ten uploaded meetings with a local copy: each whose cloud object
// answers loses its local file; one the service no longer has goes back to
// "local" (uploaded again by the retry); one that cannot be checked is left.
// Errors: kMigrateNeedsSignIn, "DB lock: ..".
std::expected<VideoMigrateReport, CommandError> migrate_local_videos_to_cloud(const VideoCloudServices& services);

// get_video_info, get_video_state, upload_video, delete_video and
// migrate_local_videos_to_cloud. The handlers use the managed
// VideoCloudServices when registered, else the store, the video folder and
// nobody signed in.
void register_video_cloud_commands(CommandTable& table);

}  // namespace quil::screen_recorder
