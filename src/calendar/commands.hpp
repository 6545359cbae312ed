// The calendar's page commands: which Google calendars are read, the
// sensitive-title pattern, what notes do with calendar context by default,
// the per-event opt-outs, one event's context and the event running now;
// and the desktop calendar's commands (calendar/system_calendar.hpp).
//
//   calendar_selected_ids_set {values}        calendar_selected_ids_get
//   calendar_sensitive_regex_set {value}      calendar_sensitive_regex_get
//   calendar_default_behavior_set {value}     calendar_default_behavior_get
//   calendar_optout_ids {eventIds}            calendar_set_optout {eventId, optout, reason?}
//   calendar_get_event_context {eventId}      calendar_get_active_event
//
// Errors the pages see: "DB lock error: {}" (shared store), "Lock error: {}"
// (the calendar account), "invalid regex: {}", "invalid
// calendar_default_behavior value: {}", "optout check error: {}", "optout
// error: {}", "Google Calendar is not connected", "cache read error: {}",
// "calendar API error: {}", "event {} not found in today's calendar", and
// the preference getters' and setters' own texts.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calendar/provider.hpp"
#include "command/command.hpp"

namespace quil::calendar {

// How the commands reach the Google calendar, as managed state: whether an
// account is connected ("Lock error: {}" when that cannot be read), and a
// fresh source limited to the selected calendars (empty: all). Without this
// state no account counts as connected.
struct CalendarSources {
  std::function<std::expected<bool, std::string>()> connected;
  std::function<std::unique_ptr<CalendarProvider>(std::vector<std::string> selected_ids)> fresh;
};

// The values calendar_default_behavior may take.
bool is_calendar_default_behavior(std::string_view value);

void register_commands(CommandTable& table);

}  // namespace quil::calendar
