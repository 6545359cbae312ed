// Google calendars and events: the calendar list of each account, one
// Calendar v3 event list per calendar, the conversion of Google's events
// into the application's records, and reading them across every account.
//
// Reads across accounts and calendars run in parallel, at most
// GoogleServices::max_parallel_requests requests at once, on short-lived
// threads named "google-fetch"; results are gathered in input order, so the
// outcome never depends on which answer comes first. Lists are ordered by
// the instant each event starts (an all-day date at local midnight), ties
// keeping fetch order. All functions are safe from any thread; those taking
// a client change only that client (refreshed tokens, pruned accounts).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "google/accounts.hpp"
#include "util/json.hpp"

namespace quil::google {

// One calendar of one account, as the pages list it.
struct GoogleCalendarEntry {
  std::string id;
  std::string summary;  // "(無題)" when Google gave none
  bool primary = false;
  std::string account;  // the account's e-mail
};
OrderedJson to_json(const GoogleCalendarEntry& entry);

// One Google event as the application keeps it; times stay Google's texts
// (RFC 3339, or "YYYY-MM-DD" for an all-day event).
struct GoogleCalendarEvent {
  std::string id;
  std::string title;
  std::string start_time;
  std::string end_time;
  std::vector<std::string> attendees;  // e-mail addresses, Google's order and case
  std::optional<std::string> description;
  std::optional<std::string> meeting_url;
  std::string organizer;
  std::optional<std::string> html_link;
  std::map<std::string, std::string> attendee_photos;  // lower-case e-mail -> photo URL
  std::map<std::string, std::string> attendee_names;   // lower-case e-mail -> display name
  std::optional<std::string> self_email;
};
OrderedJson to_json(const GoogleCalendarEvent& event);
OrderedJson to_json(const std::vector<GoogleCalendarEvent>& events);

// One event as Google's events list gives it (only what is read).
struct GoogleEventTime {
  std::optional<std::string> date_time;
  std::optional<std::string> date;
};
struct GoogleEventAttendee {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool self = false;
};
struct GoogleEntryPoint {
  std::optional<std::string> type;
  std::optional<std::string> uri;
};
struct GoogleCalendarEventRaw {
  std::optional<std::string> id;
  std::optional<std::string> summary;
  std::optional<GoogleEventTime> start;
  std::optional<GoogleEventTime> end;
  std::vector<GoogleEventAttendee> attendees;
  std::optional<std::string> description;
  std::vector<GoogleEntryPoint> entry_points;  // conferenceData.entryPoints
  std::optional<std::string> organizer_email;
  std::optional<std::string> hangout_link;
  std::optional<std::string> html_link;
  std::optional<std::string> event_type;
};

// An events-list answer's "items"; a member of the wrong type or malformed
// JSON makes the whole answer unreadable (the error says where).
std::expected<std::vector<GoogleCalendarEventRaw>, std::string> parse_event_list(std::string_view body);

// The application's record of a raw event: title "(無題)" when absent, the
// start/end's dateTime else date, attendees with names and the user's own
// address, and the meeting link (hangoutLink, else the first "video" entry
// point, else a Zoom, Meet or Teams link in the description).
GoogleCalendarEvent convert_raw_event(GoogleCalendarEventRaw raw);

// The provider-neutral event: start and end must be RFC 3339 ("parse
// error: start parse: ..." / "end parse: ..." otherwise, so all-day events
// never map); one Required attendee per address (Organizer for the
// organizer's exact address), Accepted, names from the event else the
// contacts, photos from the contacts.
calendar::CalendarResult<calendar::CalendarEvent> google_event_to_calendar_event(const GoogleCalendarEvent& event,
                                                                                const ContactsMap& contacts);

// Google's event types that are never meetings.
bool is_skipped_event_type(std::string_view type);

// One account's calendars (first page, at most 250). Errors:
// "calendarList.list リクエスト失敗: ...", "calendarList.list エラー (<status>): <body>",
// "calendarList レスポンスのパース失敗: ...".
std::expected<std::vector<GoogleCalendarEntry>, std::string> fetch_calendar_list(const GoogleServices& services,
                                                                                 std::string_view access_token);

// One calendar's events in [start, end] (one page of at most max_results).
// Errors: "Google Calendar APIリクエスト失敗: ...", "Google Calendar API エラー
// (<status>): <body>", "レスポンスのパース失敗: ...".
std::expected<std::vector<GoogleCalendarEventRaw>, std::string> fetch_raw_events_for_calendar(
    const GoogleServices& services, std::string_view access_token, std::string_view calendar_id,
    std::string_view start, std::string_view end, uint32_t max_results);

// One account over the selected calendars ("primary" when none), in
// parallel; failing calendars are logged and skipped; skipped types, events
// without id and repeated ids are dropped; ordered by start. Never fails.
std::vector<GoogleCalendarEvent> fetch_events_multi(const GoogleServices& services, std::string_view access_token,
                                                    const std::vector<std::string>& calendar_ids,
                                                    std::string_view start, std::string_view end);

// Every account's calendars, account by account; an account that fails is
// logged and left out. Refreshed tokens land in the client.
std::vector<GoogleCalendarEntry> list_calendars(GoogleCalendarClient& client);

// Every account's events from now to `hours` ahead (a window beyond a
// century is cut there), over the client's selected calendars, requests of
// all accounts and calendars in parallel (bounded as above), one copy of
// each id (the first account's), ordered by start, names and photos from
// the contacts lookup. Tokens are refreshed account by account first;
// accounts without a token are skipped and revoked ones pruned. Never fails.
std::vector<GoogleCalendarEvent> get_upcoming_events(GoogleCalendarClient& client, uint32_t hours);

// Orders events by the instant they start (stable; unreadable starts last).
void sort_by_start(std::vector<GoogleCalendarEvent>& events);

}  // namespace quil::google
