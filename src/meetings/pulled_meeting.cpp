#include "meetings/pulled_meeting.hpp"

namespace quil::meetings {

db::Result<std::optional<LocalMeetingStamp>> local_meeting_stamp(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT updated_at, status, deleted_at FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  LocalMeetingStamp stamp;  // a row written before either column was set reads it as ""
  auto read = db::read_row(*stmt, db::null_as_default(stamp.updated_at), db::null_as_default(stamp.status));
  if (!read) return std::unexpected(read.error());
  stamp.trashed = !stmt->is_null(2);
  return stamp;
}

db::Result<std::optional<std::optional<std::string>>> meeting_owner_id(db::Connection& conn,
                                                                      std::string_view meeting_id) {
  auto stmt = conn.prepare_cached("SELECT user_id FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, meeting_id);
  auto row = (*stmt)->step();
  if (!row) {
    (*stmt)->reset();
    return std::unexpected(row.error());
  }
  std::optional<std::optional<std::string>> owner;
  if (*row) {
    owner.emplace();
    if (!(*stmt)->is_null(0)) *owner = (*stmt)->column_text(0);
  }
  (*stmt)->reset();
  return owner;
}

db::Result<void> insert_pulled_meeting(db::Connection& conn, const PulledMeeting& m) {
  if (m.user_id) {
    auto made = conn.execute("INSERT OR IGNORE INTO users (id, email) VALUES (?1, '')", *m.user_id);
    if (!made) return std::unexpected(made.error());
  }
  auto inserted = conn.execute(
      "INSERT INTO meetings (id, user_id, title, date, duration_sec, status, participants, device_id, updated_at, "
      "deleted_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, COALESCE(?11, CURRENT_TIMESTAMP))",
      m.id, m.user_id, m.title, m.date, m.duration_sec, m.status, m.participants, m.device_id, m.updated_at,
      m.deleted_at, m.created_at);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

db::Result<void> update_pulled_meeting(db::Connection& conn, const PulledMeeting& m, std::string_view status) {
  auto updated = conn.execute(
      "UPDATE meetings SET title = ?2, participants = ?3, device_id = ?4, status = ?5, updated_at = ?6, "
      "date = COALESCE(?7, date), duration_sec = COALESCE(?8, duration_sec) WHERE id = ?1",
      m.id, m.title, m.participants, m.device_id, status, m.updated_at, m.date, m.duration_sec);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

db::Result<void> set_pulled_meeting_status(db::Connection& conn, std::string_view meeting_id, std::string_view status) {
  auto bumped = conn.execute("UPDATE meetings SET status = ?2 WHERE id = ?1", meeting_id, status);
  if (!bumped) return std::unexpected(bumped.error());
  return {};
}

}  // namespace quil::meetings
