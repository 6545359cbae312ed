// Typed reads and writes of the preference keys this module owns, each with
// its own default (db/preference_accessors.hpp: how their rows read, and
// the "<accessor> failed: <db error>" of a store failure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/preference_accessors.hpp"

namespace quil::calendar {

using db::PrefResult;

// The desktop calendar's switch (calendar_enabled). Default false.
PrefResult<bool> get_calendar_enabled(db::Connection& conn);
PrefResult<void> set_calendar_enabled(db::Connection& conn, bool enabled);

// The calendars whose events are used. Default: empty list.
PrefResult<std::vector<std::string>> get_calendar_selected_ids(db::Connection& conn);
PrefResult<void> set_calendar_selected_ids(db::Connection& conn, const std::vector<std::string>& ids);

// Default empty. A row that is not a JSON string reads as its stored text.
PrefResult<std::string> get_calendar_sensitive_regex(db::Connection& conn);
PrefResult<void> set_calendar_sensitive_regex(db::Connection& conn, std::string_view pattern);

// Default "ask". A row that is not a JSON string reads as its stored text.
// The setter does not check the value (the calendar command that sets it
// accepts only "ask", "always" and "never").
PrefResult<std::string> get_calendar_default_behavior(db::Connection& conn);
PrefResult<void> set_calendar_default_behavior(db::Connection& conn, std::string_view behavior);

}  // namespace quil::calendar
