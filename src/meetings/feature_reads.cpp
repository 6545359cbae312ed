#include "meetings/feature_reads.hpp"

namespace quil::meetings {

db::Result<std::optional<bool>> meeting_in_trash(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT deleted_at IS NOT NULL FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<bool>();
  return std::optional<bool>(stmt->column_opt_int(0).value_or(0) != 0);
}

db::Result<std::optional<MeetingMediaPaths>> read_meeting_media_paths(db::Connection& conn,
                                                                      std::string_view meeting_id) {
  auto stmt = conn.prepare_cached("SELECT NULLIF(audio_path, ''), NULLIF(video_path, '') FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, meeting_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MeetingMediaPaths>();
  return std::optional<MeetingMediaPaths>(MeetingMediaPaths{(*stmt)->column_opt_text(0), (*stmt)->column_opt_text(1)});
}

}  // namespace quil::meetings
