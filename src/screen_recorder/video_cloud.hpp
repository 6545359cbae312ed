// Cloud copies of meeting videos, kept through the video signing service
// (cloud_delete.hpp names it and its address): the six video columns of a
// meeting's row, the upload of its local video, and the checks and
// deletions of its cloud copy.
//
// Upload status (video_upload_status): "local" (only on this computer),
// "uploading", "uploaded" (r2_video_key and video_expires_at set with it),
// "failed" (the last attempt failed after it started), or NULL (no video).
//
// Every function here blocks until its requests end; callers run them on
// the task runtime's long work, never on the main thread. The store lock is
// taken for each database step alone, never across a request or a file
// read. Safe from any thread; nothing serialises two uploads of a meeting.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "meetings/meeting_videos.hpp"
#include "recordings/folders.hpp"
#include "screen_recorder/cloud_delete.hpp"

namespace quil {
class EventSink;
}

namespace quil::screen_recorder {

inline constexpr std::string_view kUploadLocal = "local";
inline constexpr std::string_view kUploadUploading = "uploading";
inline constexpr std::string_view kUploadUploaded = "uploaded";
inline constexpr std::string_view kUploadFailed = "failed";

// To the pages while an upload sends its bytes, at each whole percent:
// {"meeting_id", "sent", "total", "percent"}.
inline constexpr std::string_view kUploadProgressEvent = "video://upload-progress";
// When an upload attempt that reached the service ends: {"meeting_id", "status"}.
inline constexpr std::string_view kUploadEndedEvent = "video://upload-ended";

// The longest a cloud copy is kept, and the fallback when the setting is unreadable.
inline constexpr int64_t kMaxRetentionDays = 365;

// The backend whose team-shared meeting rows learn that a video exists.
struct BackendAddress {
  std::string url;       // base address; trailing "/" are removed before use
  std::string anon_key;  // its public key
};

// How long an upload may wait: to connect, and with no byte moving. There
// is no limit on its whole length, so a long video on a slow line finishes
// as long as it keeps moving.
struct UploadLimits {
  uint64_t connect_secs = 30;
  uint64_t idle_secs = 30;
};

// What the video cloud operations work on. Copies share everything.
struct VideoCloudServices {
  db::DbState* db = nullptr;  // the meeting rows; none: nothing is read or written
  // Local videos are read and removed only inside the video folder.
  recordings::RecordingFolders folders;
  VideoCloud cloud;  // the session token and the signing service
  // Empty, or an empty url or key: the team-shared row is not updated.
  std::function<BackendAddress()> backend;
  // The setting video_retention_days; nullopt (or empty) when unreadable.
  std::function<std::optional<int64_t>()> retention_days;
  // The setting video_delete_local_after_upload; empty: off.
  std::function<bool()> delete_local_after_upload;
  UploadLimits limits;
  EventSink* events = nullptr;  // upload progress; none: not announced
  // Runs a detached task (long work); empty: the task runs at once, here.
  std::function<void(std::function<void()>)> spawn;
};

// ---- the video columns (the caller holds the store lock) ----

using VideoRow = meetings::VideoRowRef;
using ExpiredVideoRow = meetings::ExpiredVideoRef;

// video_upload_status; nothing for no row, NULL, or a failed query.
std::optional<std::string> upload_status_of(db::Connection& conn, std::string_view meeting_id);

// Rows left "uploading" without a key (an upload cut off by a crash or a
// quit) go back to "local"; a row with a key is left alone. Answers the
// count, logged as a warning "video-maintenance: reset <n> crash-stuck
// 'uploading' row(s) to 'local'" when not 0; a failure is logged, answers 0.
int64_t reconcile_stuck_uploading(db::Connection& conn);

// Expiries written under the former two-year lifecycle (more than 365 days
// and one hour ahead) move 365 days earlier. Answers the count (logged at
// info level when not 0); a failure is logged and answers 0.
int64_t realign_legacy_video_expiry(db::Connection& conn);

// Rows whose cloud copy has expired (expiry not later than now), trashed
// meetings included, in the store's order. Failures log and answer none.
std::vector<ExpiredVideoRow> collect_expired_video_rows(db::Connection& conn);

// Rows to upload: a local path, no key, "local" or "failed", not in the trash.
std::vector<VideoRow> scan_video_upload_candidates(db::Connection& conn);

// Rows with a confirmed cloud copy that still have a local path, not trashed.
std::vector<VideoRow> collect_migratable_video_rows(db::Connection& conn);

// ---- operations that take the store lock themselves ----

// Writes video_upload_status; a broken lock is logged, a failed statement ignored.
void set_upload_status(const VideoCloudServices& services, std::string_view meeting_id, std::string_view status);

// After a confirmed upload: when the row is "uploaded" with a key and a
// path, removes the local file (inside the video folder only) and then
// clears video_path. A file that cannot be removed keeps video_path.
void finalize_local_video_after_upload(const VideoCloudServices& services, std::string_view meeting_id);

// The setting video_delete_local_after_upload through the services; off
// when they cannot read it.
bool video_delete_local_after_upload_enabled(const VideoCloudServices& services);

// The session's access token through services.cloud; nothing when nobody
// is signed in or the session could not be refreshed.
std::optional<std::string> get_access_token(const VideoCloudServices& services);

// One upload attempt of the meeting's local video; the outcome is the
// status column and the log, never an error:
//   no row or no path, no readable file inside the video folder, nobody
//   signed in: nothing changes (the retry picks it up later);
//   otherwise "uploading", then "uploaded" with the key and an expiry of
//   now + video_retention_days (clamped to 1..365) days, or "failed".
// The file is streamed from disk (memory stays flat whatever its size)
// to the signed URL, which must be https (http only on a loopback
// address). A PUT refused with 403 (a signed URL that expired before the
// upload reached it) is signed anew and sent again from the start, once.
// After success the team-shared row is marked as having a video, and the
// local copy is removed when the setting says so.
void upload_video_bg(const VideoCloudServices& services, std::string_view meeting_id);

// upload_video_bg as a detached task (services.spawn); returns at once.
void spawn_upload_after_mux(const VideoCloudServices& services, std::string meeting_id);

// PATCH <backend>/rest/v1/shared_meetings?id=eq.<id> with {"has_video":
// true, "video_expires_at": RFC 3339 "+00:00" text or null}, signed by the
// backend client; nothing is sent to an address that is neither https nor
// http on a loopback address. Best effort: failures are logged as warnings.
void sync_has_video_to_shared_meeting(const VideoCloudServices& services, std::string_view meeting_id,
                                      int64_t expires_at);

// Whether the meeting's cloud object answers a one-byte ranged read.
enum class CloudObject { Exists, Gone, Unknown };
struct CloudCheck {
  CloudObject state = CloudObject::Unknown;
  std::string url;  // the signed read URL when Exists
};
// GET <base>/presign-get?meeting_id=<id>, then GET of the signed URL with
// "Range: bytes=0-0". Gone: the service or the object store answers 404 or
// 410 (the object is not there). A read URL refused with 403 (expired) is
// signed anew once; any other answer, a second 403, or a transport error
// is Unknown, so a passing trouble is never taken for a lost object.
CloudCheck cloud_video_object_exists(const VideoCloudServices& services, const std::string& token,
                             std::string_view meeting_id);

// DELETE <base>/object, with an answer: 2xx or 404 (already gone) is done.
// Errors: "サインインが必要です" (nobody signed in), the transport's text,
// "HTTP <status>", or the refused base address's text.
std::expected<void, std::string> delete_cloud_video(const VideoCloudServices& services, std::string_view meeting_id);

// Whether url may receive a video or serve one: https, or http on a loopback host.
bool is_allowed_video_url(std::string_view url);

}  // namespace quil::screen_recorder
