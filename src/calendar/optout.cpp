#include "calendar/optout.hpp"

namespace quil::calendar {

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
