// The MCP tool search_calendar: upcoming events from the application's
// calendar cache (calendar_events_cache, filled while the application runs),
// optionally filtered by title. No calendar service is contacted, so the
// answer is as fresh as that cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "mcp/meeting_tools.hpp"
#include "util/time.hpp"

namespace quil::mcp {

// One attendee of a cached event, as stored in attendees_json.
struct CalendarAttendee {
  std::string email;
  std::optional<std::string> display_name;
  std::string role;             // "Organizer", "Required" or "Optional"
  std::string response_status;  // "Accepted", "Tentative", "Declined" or "NeedsAction"
  std::optional<std::string> job_title;
  std::optional<std::string> organization;
  std::optional<std::string> photo_url;

  bool operator==(const CalendarAttendee&) const = default;
};

// The stored attendee list: a JSON array of objects with "email", "role" and
// "response_status" required (the two words from the lists above) and the
// other keys optional; unknown keys are ignored. nullopt when any element
// does not read that way, or the text is no such array.
std::optional<std::vector<CalendarAttendee>> read_attendees(std::string_view json_text);

struct McpCalendarEvent {
  std::string event_id;
  std::string title;
  std::optional<std::string> description;
  std::string start_at;  // as stored
  std::string end_at;
  std::vector<CalendarAttendee> attendees;  // empty when the stored list is unreadable
  std::optional<std::string> conference_url;

  bool operator==(const McpCalendarEvent&) const = default;
};

// The events starting between now and now + days (14 when days < 1), as
// instants, in start order, at most limit (clamped to 1..100); with a query
// (trimmed; blank means none) only those whose title holds it, ignoring
// letter case in any script. An event already under way is not listed; an
// event whose start_at is not an RFC 3339 date-time is skipped. A window
// reaching past the last representable instant (year 2262) ends there.
// Errors: a query over util::kMaxQueryChars (util::check_query_length's
// text, before anything is read), the database's message (no table, a NULL
// where text is required).
ToolResult<std::vector<McpCalendarEvent>> search_calendar(db::Connection& conn, const std::optional<std::string>& query,
                                                          int64_t days, int64_t limit,
                                                          util::SystemTime now = util::SystemTime::clock::now());

}  // namespace quil::mcp
