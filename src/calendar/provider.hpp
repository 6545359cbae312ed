// A calendar source: what every calendar consumer asks of one (today's
// events, the event running now, the context of one event), whatever
// service stands behind it. The Google calendar client is the source the
// application uses; tests use small sources of their own.
//
// An implementation is one shared object used from any thread of the task
// runtime at once, so its operations must be thread-safe. They block the
// calling thread until the service answers (callers run them on the task
// runtime, never on a window's thread) and must give up within their own
// time-out; no caller holds a store or calendar-state lock while one runs.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"

namespace quil::calendar {

// Characters of an event's description kept as its agenda summary.
inline constexpr size_t kAgendaSummaryChars = 500;

// The context of event as a source answers it without other knowledge: the
// event, the first 500 characters of its description as the agenda (none
// without a description), and no related minutes or e-mails.
EventContext basic_event_context(CalendarEvent event);

class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;

  // The events of the current local day from the source's selected calendars.
  virtual CalendarResult<std::vector<CalendarEvent>> list_events_today() const = 0;

  // What find_active_in_list picks from today's events at now, or none; an
  // error of list_events_today is passed through.
  virtual CalendarResult<std::optional<CalendarEvent>> find_active_event(std::chrono::system_clock::time_point now) const;

  // basic_event_context of the event of today with this id; "unknown error:
  // event <id> not found" when none has it; an error of list_events_today
  // is passed through.
  virtual CalendarResult<EventContext> get_event_context(std::string_view event_id) const;
};

}  // namespace quil::calendar
