// The Google calendar as a calendar source. Connecting a Google account is
// not part of this build yet, so the client never holds an account: it
// behaves exactly as the connected client does for a user who has not
// connected Google. Callers therefore build it, give it the selected
// calendars and check has_accounts() before asking it anything, as they
// will once accounts can be connected.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"

namespace quil::calendar {

// Detail of the error every operation answers without an account.
inline constexpr std::string_view kGoogleNotConnected = "Google Calendar is not connected";

class GoogleCalendarClient {
 public:
  // A client with the connected accounts loaded (none in this build).
  static GoogleCalendarClient create();

  // The calendars later reads are limited to; empty means all.
  void set_selected_ids(std::vector<std::string> ids) { selected_ids_ = std::move(ids); }
  const std::vector<std::string>& selected_ids() const { return selected_ids_; }

  // Whether at least one Google account is connected.
  bool has_accounts() const { return false; }

  // The event of today running at now (find_active_in_list); without an
  // account the error "not connected: Google Calendar is not connected".
  CalendarResult<std::optional<CalendarEvent>> find_active_event(std::chrono::system_clock::time_point now) const;

  // One of today's events with its agenda; the same error without an account.
  CalendarResult<EventContext> get_event_context(std::string_view event_id) const;

 private:
  GoogleCalendarClient() = default;
  std::vector<std::string> selected_ids_;
};

}  // namespace quil::calendar
