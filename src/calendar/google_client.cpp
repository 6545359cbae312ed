#include "calendar/google_client.hpp"

namespace quil::calendar {
namespace {

CalendarError google_not_connected() {
  return CalendarError{CalendarError::Kind::NotConnected, 0, std::string(kGoogleNotConnected)};
}

}  // namespace

GoogleCalendarClient GoogleCalendarClient::create() { return GoogleCalendarClient(); }

CalendarResult<std::optional<CalendarEvent>> GoogleCalendarClient::find_active_event(
    std::chrono::system_clock::time_point) const {
  return std::unexpected(google_not_connected());
}

CalendarResult<EventContext> GoogleCalendarClient::get_event_context(std::string_view) const {
  return std::unexpected(google_not_connected());
}

}  // namespace quil::calendar
