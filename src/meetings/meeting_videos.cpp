#include "meetings/meeting_videos.hpp"

namespace quil::meetings {
namespace {

template <class T, class Read>
VideoScan<T> scan_video_rows(db::Connection& conn, std::string_view sql, Read read) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(VideoScanError{true, stmt.error()});
  std::vector<T> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(VideoScanError{false, more.error()});
    if (!*more) return out;
    if (auto row = read(*stmt)) out.push_back(std::move(*row));  // an unreadable row is skipped
  }
}

std::optional<VideoRowRef> id_and_video_path(const db::Statement& stmt) {
  VideoRowRef ref;
  if (!db::read_row(stmt, ref.meeting_id, ref.video_path)) return std::nullopt;
  return ref;
}

}  // namespace

db::Result<std::optional<MeetingVideo>> read_meeting_video(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare(
      "SELECT video_path, video_duration_sec, video_size_bytes, r2_video_key, CAST(video_expires_at AS INTEGER), "
      "video_upload_status FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MeetingVideo>();
  return MeetingVideo{stmt->column_opt_text(0), stmt->column_opt_int(1), stmt->column_opt_int(2),
                      stmt->column_opt_text(3), stmt->column_opt_int(4), stmt->column_opt_text(5)};
}

db::Result<std::optional<std::string>> video_upload_status_of(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT video_upload_status FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return stmt->column_opt_text(0);
}

db::Result<int64_t> set_video_upload_status(db::Connection& conn, std::string_view meeting_id, std::string_view status) {
  return conn.execute("UPDATE meetings SET video_upload_status = ?1 WHERE id = ?2", std::string(status),
                      std::string(meeting_id));
}

db::Result<int64_t> record_video_uploaded(db::Connection& conn, std::string_view meeting_id, std::string_view key,
                                          int64_t expires_at) {
  return conn.execute(
      "UPDATE meetings SET r2_video_key = ?1, video_expires_at = ?2, video_upload_status = 'uploaded' WHERE id = ?3",
      std::string(key), expires_at, std::string(meeting_id));
}

db::Result<int64_t> clear_video_path(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute("UPDATE meetings SET video_path = NULL WHERE id = ?1", std::string(meeting_id));
}

db::Result<int64_t> clear_meeting_video(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute(
      "UPDATE meetings SET video_path = NULL, video_duration_sec = NULL, video_size_bytes = NULL, video_upload_status "
      "= NULL, r2_video_key = NULL, video_expires_at = NULL WHERE id = ?1",
      std::string(meeting_id));
}

db::Result<int64_t> clear_video_cloud_copy(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute("UPDATE meetings SET r2_video_key = NULL, video_expires_at = NULL WHERE id = ?1",
                      std::string(meeting_id));
}

db::Result<int64_t> requeue_video_upload(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute(
      "UPDATE meetings SET r2_video_key = NULL, video_expires_at = NULL, video_upload_status = 'local' WHERE id = ?1",
      std::string(meeting_id));
}

db::Result<int64_t> reset_stuck_video_uploads(db::Connection& conn) {
  return conn.execute(
      "UPDATE meetings SET video_upload_status = 'local' WHERE video_upload_status = 'uploading' AND r2_video_key IS "
      "NULL");
}

db::Result<int64_t> realign_legacy_video_expiries(db::Connection& conn) {
  return conn.execute(
      "UPDATE meetings SET video_expires_at = CAST(video_expires_at AS INTEGER) - 365*86400 WHERE video_expires_at IS "
      "NOT NULL AND CAST(video_expires_at AS INTEGER) > strftime('%s','now') + 365*86400 + 3600");
}

VideoScan<ExpiredVideoRef> expired_meeting_videos(db::Connection& conn) {
  return scan_video_rows<ExpiredVideoRef>(
      conn,
      "SELECT id, video_path, r2_video_key FROM meetings WHERE video_expires_at IS NOT NULL AND "
      "CAST(video_expires_at AS INTEGER) <= strftime('%s','now')",
      [](const db::Statement& stmt) -> std::optional<ExpiredVideoRef> {
        ExpiredVideoRef ref;
        if (!db::read_row(stmt, ref.meeting_id, ref.video_path, ref.r2_video_key)) return std::nullopt;
        return ref;
      });
}

VideoScan<VideoRowRef> video_upload_candidates(db::Connection& conn) {
  return scan_video_rows<VideoRowRef>(conn,
                                      "SELECT id, video_path FROM meetings WHERE video_path IS NOT NULL AND r2_video_key "
                                      "IS NULL AND video_upload_status IN ('local', 'failed') AND deleted_at IS NULL",
                                      id_and_video_path);
}

VideoScan<VideoRowRef> migratable_meeting_videos(db::Connection& conn) {
  return scan_video_rows<VideoRowRef>(conn,
                                      "SELECT id, video_path FROM meetings WHERE video_path IS NOT NULL AND r2_video_key "
                                      "IS NOT NULL AND video_upload_status = 'uploaded' AND deleted_at IS NULL",
                                      id_and_video_path);
}

}  // namespace quil::meetings
