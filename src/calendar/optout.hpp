// The per-event opt-out: an event is opted out of calendar context (and of
// automatic recording) exactly while calendar_event_optout holds a row with
// its id. Works on a borrowed connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "calendar/event.hpp"
#include "db/sqlite.hpp"

namespace quil::calendar {

// optout true writes the event's row (reason, or NULL; decided_at the UTC
// time now as RFC 3339), replacing an earlier one; false deletes it (no
// error when there is none). Errors: "database error: optout insert failed:
// <db error>", "database error: optout delete failed: <db error>".
CalendarResult<void> set_optout(db::Connection& conn, std::string_view event_id, bool optout,
                                const std::optional<std::string>& reason);

// Error: "database error: optout check failed: <db error>".
CalendarResult<bool> is_opted_out(db::Connection& conn, std::string_view event_id);

}  // namespace quil::calendar
