// The six video columns of a meeting's row: video_path, video_duration_sec,
// video_size_bytes, r2_video_key, video_expires_at (integer seconds since
// 1970, always read through CAST(video_expires_at AS INTEGER)) and
// video_upload_status ("local", "uploading", "uploaded", "failed" or NULL).
// The cloud copies' bookkeeping (screen_recorder/video_cloud.hpp) reads and
// writes them only through these statements.
//
// Thread-safety: none of their own; callers pass a connection they use
// alone (the shared one under its lock).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

struct MeetingVideo {
  std::optional<std::string> path;
  std::optional<int64_t> duration_sec;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> r2_key;
  std::optional<int64_t> expires_at;
  std::optional<std::string> upload_status;

  bool empty() const {
    return !path && !duration_sec && !size_bytes && !r2_key && !expires_at && !upload_status;
  }
};

// The row's video columns; nullopt when there is no such meeting.
db::Result<std::optional<MeetingVideo>> read_meeting_video(db::Connection& conn, std::string_view meeting_id);

// video_upload_status; nothing for no row or NULL.
db::Result<std::optional<std::string>> video_upload_status_of(db::Connection& conn, std::string_view meeting_id);

db::Result<int64_t> set_video_upload_status(db::Connection& conn, std::string_view meeting_id, std::string_view status);
// The cloud copy: key, expiry and "uploaded" in one statement.
db::Result<int64_t> record_video_uploaded(db::Connection& conn, std::string_view meeting_id, std::string_view key,
                                          int64_t expires_at);
db::Result<int64_t> clear_video_path(db::Connection& conn, std::string_view meeting_id);
// All six columns NULL: the meeting has no video any more.
db::Result<int64_t> clear_meeting_video(db::Connection& conn, std::string_view meeting_id);
// Key and expiry NULL; the rest stays.
db::Result<int64_t> clear_video_cloud_copy(db::Connection& conn, std::string_view meeting_id);
// Key and expiry NULL and "local": the local file is to be uploaded again.
db::Result<int64_t> requeue_video_upload(db::Connection& conn, std::string_view meeting_id);

// "uploading" without a key back to "local"; the count.
db::Result<int64_t> reset_stuck_video_uploads(db::Connection& conn);
// Expiries more than 365 days and an hour ahead move 365 days earlier; the count.
db::Result<int64_t> realign_legacy_video_expiries(db::Connection& conn);

struct VideoRowRef {
  std::string meeting_id;
  std::string video_path;
};
struct ExpiredVideoRef {
  std::string meeting_id;
  std::optional<std::string> video_path;
  std::optional<std::string> r2_video_key;
};
// Where a scan failed: preparing its statement, or reading its rows.
struct VideoScanError {
  bool preparing = false;
  db::DbError error;
};
template <class T>
using VideoScan = std::expected<std::vector<T>, VideoScanError>;

// Expiry set and not later than now, trashed meetings included.
VideoScan<ExpiredVideoRef> expired_meeting_videos(db::Connection& conn);
// A local path, no key, "local" or "failed", not in the trash.
VideoScan<VideoRowRef> video_upload_candidates(db::Connection& conn);
// A local path, a key, "uploaded", not in the trash.
VideoScan<VideoRowRef> migratable_meeting_videos(db::Connection& conn);

}  // namespace quil::meetings
