// The calendar auto-record poller: every kCalendarPoll it starts the
// recording of today's calendar event that is running (or, with voice
// arming on, starts within 600 s), once the user has consented
// (auto_record_calendar) and detection is not off. Today's events come
// from the event cache, refilled from the connected calendar while empty
// (at most one fetch every 300 s). Opted-out events are never recorded,
// and an event is recorded at most once per run (AutoRecordedEventsState).
// A poll that starts nothing answers why ("not idle", "no active event",
// ...); the caller logs it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "calendar/event.hpp"
#include "calendar/system_calendar.hpp"
#include "db/db.hpp"
#include "detection/monitor.hpp"

namespace quil::detection {

inline constexpr std::chrono::seconds kCalendarPoll{20};
inline constexpr std::chrono::seconds kCalendarRefetch{300};
inline constexpr const char* kCalendarFallbackTitle = "カレンダー会議";

// The connected calendar, as the poller needs it.
struct CalendarFeed {
  // The e-mail addresses of the connected accounts (one entry per account,
  // so an account without a known address still counts as connected; its
  // empty text names no domain); empty when none is connected.
  std::function<std::vector<std::string>()> accounts;
  // Today's events of the selected calendars.
  std::function<calendar::CalendarResult<std::vector<calendar::CalendarEvent>>()> fetch_today;
};
// The linked Google accounts (their addresses) and today's events of their
// chosen calendars, through the process's secret store.
CalendarFeed google_calendar_feed(db::DbState* db);

struct PollerServices {
  CalendarFeed feed;
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The event to record at now: the running ones (start <= now <= end), and
// with vad those starting within 600 s; opted-out ids and events whose
// times are not RFC 3339 left out; the one whose start is nearest now
// (whole seconds), ties to the earlier in the list.
std::optional<calendar::CalendarEvent> pick_autorecord_event(std::span<const calendar::CalendarEvent> events,
                                                             const std::set<std::string>& opted_out,
                                                             std::chrono::system_clock::time_point now, bool vad);

// Starts the event's recording (title trimmed, kCalendarFallbackTitle when
// blank; participants; attendee addresses) and notifies. Errors: "not idle
// (race)", "start_recording: {}".
std::expected<void, std::string> start_recording_for_event(DetectionScope& scope, const calendar::CalendarEvent& event,
                                                           bool external);

// One poll; nullopt when a recording was started, else the skip reason.
std::optional<std::string> poll_calendar_once(DetectionScope& scope, PollerServices& services,
                                              std::optional<std::chrono::steady_clock::time_point>& last_fetch);

// The user's own domains (lower case, after "@") and the attendees outside
// them; with no own domain every address counts.
std::set<std::string> own_domains_from_accounts(std::span<const std::string> emails);
std::vector<std::string> external_attendees(std::string_view joined, const std::set<std::string>& own_domains);

// --- The desktop calendar beside the Google calendar: while its switch is on,
// its events reach the tray's upcoming list and the calendar auto-record
// poller as the Google calendar's do, merged into one list.
//
// A desktop event becomes a calendar::CalendarEvent with RFC 3339 times
// (its local wall-clock texts read in the local zone; a text that cannot
// be read stays as it was and so is never auto-recorded) and an id of its
// own that stays the same from one answer to the next ("desktop-" and a
// hash of its start and title), since the client's ids name a position in
// one answer only and the opt-outs and the recorded-events table keep ids.
// An event both calendars report (same id, or same start instant and same
// title) is kept once, the Google copy.

using WallClock = std::function<std::chrono::system_clock::time_point()>;

calendar::CalendarEvent desktop_calendar_event(const calendar::SystemCalendarEvent& event);

// first, then those of second that are no duplicate of an event already
// kept, ordered by start (events whose start cannot be read keep their
// place after the others; equal starts keep their order).
std::vector<calendar::CalendarEvent> merge_calendar_events(std::vector<calendar::CalendarEvent> first,
                                                           std::vector<calendar::CalendarEvent> second);

// The poller's feed with the desktop calendar: while desktop is on, it
// counts as connected (an account without an address) and today's local
// events join the Google ones. Either calendar's failure is logged and
// the other's events used; the error only when every asked calendar failed.
CalendarFeed with_desktop_calendar(CalendarFeed google, const calendar::SystemCalendarClient* desktop,
                                   WallClock now = [] { return std::chrono::system_clock::now(); });

// The tray's upcoming events (the coming hours) with the desktop
// calendar's: none only when neither calendar is connected; an error only
// when every connected calendar failed.
using UpcomingEventsFetch =
    std::function<std::expected<std::optional<std::vector<calendar::CalendarEvent>>, std::string>(int hours)>;
UpcomingEventsFetch upcoming_with_desktop_calendar(UpcomingEventsFetch google,
                                                   const calendar::SystemCalendarClient* desktop,
                                                   WallClock now = [] { return std::chrono::system_clock::now(); });

}  // namespace quil::detection
