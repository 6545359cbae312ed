// The per-event opt-out: an event is opted out of calendar context (and of
// automatic recording) exactly while calendar_event_optout holds a row with
// its id. Works on a borrowed connection.
#pragma once

#include <string_view>

#include "calendar/event.hpp"
#include "db/sqlite.hpp"

namespace quil::calendar {

// Error: "database error: optout check failed: <db error>".
CalendarResult<bool> is_opted_out(db::Connection& conn, std::string_view event_id);

}  // namespace quil::calendar
