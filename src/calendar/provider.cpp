#include "calendar/provider.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace quil::calendar {

EventContext basic_event_context(CalendarEvent event) {
  EventContext context;
  if (event.description) context.agenda_summary = util::utf8_truncate(*event.description, kAgendaSummaryChars);
  context.event = std::move(event);
  return context;
}

CalendarResult<std::optional<CalendarEvent>> CalendarProvider::find_active_event(
    std::chrono::system_clock::time_point now) const {
  auto events = list_events_today();
  if (!events) return std::unexpected(std::move(events.error()));
  return find_active_in_list(*events, now);
}

CalendarResult<EventContext> CalendarProvider::get_event_context(std::string_view event_id) const {
  auto events = list_events_today();
  if (!events) return std::unexpected(std::move(events.error()));
  auto found = std::ranges::find(*events, event_id, &CalendarEvent::id);
  if (found == events->end()) {
    return std::unexpected(CalendarError{CalendarError::Kind::Unknown, 0, "event " + std::string(event_id) + " not found"});
  }
  return basic_event_context(std::move(*found));
}

}  // namespace quil::calendar
