#include "calendar/optout.hpp"

#include "util/time.hpp"

namespace quil::calendar {

CalendarResult<void> set_optout(db::Connection& conn, std::string_view event_id, bool optout,
                                const std::optional<std::string>& reason) {
  const char* what = optout ? "optout insert failed: " : "optout delete failed: ";
  auto fail = [what](const db::DbError& e) {
    return std::unexpected(CalendarError{CalendarError::Kind::Database, 0, what + e.message()});
  };
  auto stmt = optout ? conn.prepare("INSERT OR REPLACE INTO calendar_event_optout (event_id, reason, decided_at) "
                                    "VALUES (?1, ?2, ?3)")
                     : conn.prepare("DELETE FROM calendar_event_optout WHERE event_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (optout) {
    stmt->bind_all(event_id, reason, util::now_rfc3339());
  } else {
    stmt->bind(1, event_id);
  }
  if (auto done = stmt->run(); !done) return fail(done.error());
  return {};
}

CalendarResult<bool> is_opted_out(db::Connection& conn, std::string_view event_id) {
  auto fail = [](const db::DbError& e) {
    return std::unexpected(CalendarError{CalendarError::Kind::Database, 0, "optout check failed: " + e.message()});
  };
  auto stmt = conn.prepare("SELECT COUNT(*) FROM calendar_event_optout WHERE event_id = ?1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind(1, event_id).step();
  if (!row) return fail(row.error());
  return *row && stmt->column_int(0) > 0;
}

}  // namespace quil::calendar
