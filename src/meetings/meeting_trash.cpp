#include "meetings/meeting_trash.hpp"

#include "util/log.hpp"

namespace quil::meetings {
namespace {

// Only a known duration marks a recording as too short: an error meeting
// without one may be a long recording whose save failed, whose spool files
// are kept for its recovery.
constexpr std::string_view kShortErrorQuery =
    "SELECT id, r2_video_key FROM meetings "
    "WHERE status = 'error' AND duration_sec IS NOT NULL AND duration_sec < ?1 "
    "AND COALESCE(source, '') NOT IN ('import', 'import_text')";

auto purge_log() { return util::logger("quil::db"); }

}  // namespace

db::Result<int64_t> trash_meeting_row(db::Connection& conn, std::string_view meeting_id,
                                      const std::optional<std::string>& deleted_at) {
  return conn.execute("UPDATE meetings SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL", deleted_at,
                      meeting_id);
}

db::Result<int64_t> restore_meeting_row(db::Connection& conn, std::string_view meeting_id,
                                        const std::optional<std::string>& deleted_at) {
  // deleted_at = ?1 with ?1 NULL: both moves share one statement shape.
  return conn.execute("UPDATE meetings SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NOT NULL", deleted_at,
                      meeting_id);
}

db::Result<std::vector<TrashedMeetingRow>> trashed_meeting_rows(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id, title, date, deleted_at FROM meetings WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<TrashedMeetingRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    db::RowReader r(*stmt);
    TrashedMeetingRow view{.id = r.text(0), .title = r.opt_text(1), .date = r.opt_text(2), .deleted_at = r.text(3)};
    if (r.failed()) return std::unexpected(r.error());
    rows.push_back(std::move(view));
  }
}

db::Result<std::vector<std::string>> meeting_ids_deleted_before(db::Connection& conn, std::string_view cutoff,
                                                                int64_t limit) {
  // Read in the order of the trash's index: no sort.
  auto stmt = conn.prepare("SELECT id FROM meetings WHERE deleted_at IS NOT NULL AND deleted_at <= ?1 ORDER BY deleted_at LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, cutoff);
  stmt->bind(2, limit);
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
}

db::Result<int64_t> delete_meeting_row(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM meetings WHERE id = ?1", meeting_id);
}

bool meeting_has_uploaded_video(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare_cached("SELECT 1 FROM meetings WHERE id = ?1 AND r2_video_key IS NOT NULL");
  if (!stmt) return false;
  (*stmt)->bind(1, meeting_id);
  return (*stmt)->step().value_or(false);
}

std::vector<ShortErrorMeeting> read_short_error_meetings(db::Connection& conn, int64_t limit_sec) {
  auto stmt = conn.prepare(kShortErrorQuery);
  if (!stmt) {
    purge_log()->warn("cleanup: failed to query short error meetings: {}", stmt.error().message());
    return {};
  }
  stmt->bind(1, limit_sec);
  std::vector<ShortErrorMeeting> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      purge_log()->warn("cleanup: failed to read short error meetings: {}", row.error().message());
      return {};
    }
    if (!*row) return rows;
    db::RowReader r(*stmt);
    ShortErrorMeeting m{.id = r.text(0), .r2_video_key = r.opt_text(1)};
    if (!r.failed()) rows.push_back(std::move(m));
  }
}

}  // namespace quil::meetings
