// The desktop's own calendar (on Linux, Evolution Data Server: what GNOME
// Calendar, Evolution and GNOME Online Accounts keep): the events that start
// soon, the event a recording belongs to, and a short Japanese context text
// about the event at hand. It has an event record of its own and shares
// nothing with the provider-neutral model of calendar/event.hpp.
//
// Everything here but SystemCalendarClient is pure: the records a back-end
// returns become events (ids by position, dates normalised to local
// wall-clock text, a meeting link found in the description), and events are
// matched to an instant. The client holds only the enabled flag (stored
// by the commands, applied again at start); it asks the back-end without holding its lock,
// so a calendar service that hangs keeps no other caller waiting, and every
// back-end call gives up after its own time-out.
//
// Commands: get_calendar_status, set_calendar_enabled {enabled},
// request_calendar_permission, open_calendar_privacy_settings,
// get_meeting_context, get_upcoming_meetings {minutes?=60},
// get_upcoming_events {minutes}, match_calendar_to_recording
// {toleranceMinutes?=15}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.hpp"
#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::calendar {

using SystemClock = std::chrono::system_clock;

// One event as the back-end reports it: its texts as the calendar keeps them.
struct DesktopEventRecord {
  std::string title;
  std::string start;  // local wall-clock "YYYY-MM-DDTHH:MM:SS", or the service's own date text
  std::string end;
  std::optional<std::string> description;
  std::vector<std::string> attendees;  // e-mail addresses
  std::optional<std::string> url;

  bool operator==(const DesktopEventRecord&) const = default;
};

// One event of the desktop calendar. id is "macos-cal-<n>" with n the
// record's 0-based position in one answer (skipped records count); ids are
// valid within that answer only.
struct SystemCalendarEvent {
  std::string id;
  std::string title;
  std::string start_time;  // after normalize_date_string
  std::string end_time;
  std::vector<std::string> attendees;
  std::optional<std::string> meeting_url;
  std::optional<std::string> description;

  bool operator==(const SystemCalendarEvent&) const = default;
};

struct MeetingContext {
  SystemCalendarEvent event;
  double confidence = 0;
  uint8_t context_layer = 1;
};

struct CalendarStatus {
  bool enabled = false;
  bool access_granted = false;
  uint64_t calendar_count = 0;
  std::optional<std::string> error;

  bool operator==(const CalendarStatus&) const = default;
};

// The calendar service. Implementations are thread-safe and give up after
// their own time-out with an error text.
class DesktopCalendarBackend {
 public:
  virtual ~DesktopCalendarBackend() = default;
  // How many calendars the service lists; an error when it cannot be reached.
  virtual std::expected<uint64_t, std::string> count_calendars() const = 0;
  // The occurrences whose start lies within [from, to], in the service's
  // order of calendars and events.
  virtual std::expected<std::vector<DesktopEventRecord>, std::string> events_starting_between(
      SystemClock::time_point from, SystemClock::time_point to) const = 0;
  // Opens the desktop's calendar settings, or does nothing where there are none.
  virtual std::expected<void, std::string> open_settings() const = 0;
};

// --- pure parts

// The texts as given (fields trimmed, empty attendees dropped, the meeting
// link taken from the description when there is no URL, both dates
// normalised) as the event at position.
SystemCalendarEvent event_from_record(DesktopEventRecord record, size_t position);

// Records separated by "{DELIM}", six fields by "<<<>>>", attendees by
// "|||" (title, start, end, description, attendees, url; the last three
// optional). Empty records are skipped silently, records of fewer than
// three fields with the warning "Skipping malformed calendar event: {}".
std::vector<SystemCalendarEvent> parse_calendar_output(std::string_view output);

// The first meeting link in text (Zoom and its regional hosts, Google Meet,
// Microsoft Teams, tried in that order), up to the next white space.
std::optional<std::string> find_meeting_link(std::string_view text);

// A date text as "YYYY-MM-DDTHH:MM:SS" local wall-clock time: ISO texts
// with an offset unchanged; Japanese "2025年1月15日 水曜日 14:00:00"; English
// "Wednesday, January 15, 2025 at 2:00:00 PM" and kin; anything else as given.
std::string normalize_date_string(std::string_view text);
// The ASCII digits right before the first marker, or none.
std::optional<uint32_t> extract_number_before(std::string_view text, std::string_view marker);
// The instant of an RFC 3339 text, or of a local wall-clock text (as is or
// normalised) that maps to exactly one instant; else "Failed to parse date: {}".
std::expected<SystemClock::time_point, std::string> parse_iso_or_applescript_date(std::string_view text);

// The event whose start is nearest to now in whole minutes (first on a
// tie): confidence 0.8 within 5 minutes, 0.6 within 15, else 0.4; the first
// event at 0.3 when no start can be read; none for no events.
std::optional<MeetingContext> match_event_to_meeting(const std::vector<SystemCalendarEvent>& events,
                                                     SystemClock::time_point now);
// Six lines: 会議名, 開始, 終了, 参加者 (or なし), 説明 (or なし), 信頼度 n%.
std::string build_meeting_context(const MeetingContext& context);

// The best of these events for a recording that started at `at`: an event
// running then scores 0.95 (the first such wins); one starting m whole
// minutes after at, m <= tolerance, scores 0.8 - 0.3 * m / tolerance.
std::optional<MeetingContext> best_recording_match(const std::vector<SystemCalendarEvent>& events,
                                                   SystemClock::time_point at, int64_t tolerance_minutes);

OrderedJson to_json(const SystemCalendarEvent& event);
OrderedJson to_json(const MeetingContext& context);
OrderedJson to_json(const CalendarStatus& status);

// --- the client

class SystemCalendarClient {
 public:
  explicit SystemCalendarClient(std::shared_ptr<const DesktopCalendarBackend> backend);

  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool on);

  // Disabled: all false and no call to the service. Enabled: reachable
  // and the number of calendars (access granted when above 0), or the
  // failure in error.
  CalendarStatus status() const;
  // Turns the client on and answers status().
  CalendarStatus request_permission();

  // Occurrences starting within the next minutes; "minutes must be
  // positive" (InvalidInput) for 0 or less.
  std::expected<std::vector<SystemCalendarEvent>, CommandError> upcoming(int64_t minutes,
                                                                         SystemClock::time_point now) const;
  // Occurrences starting within [from, to], whether enabled or not (the
  // callers ask enabled() first).
  std::expected<std::vector<SystemCalendarEvent>, std::string> events_between(SystemClock::time_point from,
                                                                              SystemClock::time_point to) const;
  // The context text of the event of the next 30 minutes nearest to now; none when disabled or none.
  std::optional<std::string> meeting_context(SystemClock::time_point now) const;
  // The event a recording that started at `at` belongs to: both the events
  // starting within 2 * tolerance + 30 minutes of it and those that started
  // up to tolerance minutes before it and still run are weighed. None when
  // disabled; the look-ahead's failure is the error, the other's is ignored.
  std::expected<std::optional<MeetingContext>, CommandError> match_recording_to_calendar(
      int64_t tolerance_minutes, SystemClock::time_point at) const;
  std::expected<void, std::string> open_settings() const { return backend_->open_settings(); }

 private:
  std::shared_ptr<const DesktopCalendarBackend> backend_;
  std::atomic<bool> enabled_{false};
};

// The managed state: the one client of the application.
using CalendarClientState = SystemCalendarClient;

// The switch is kept in the store (preference calendar_enabled), so the
// desktop calendar stays on across restarts. store_calendar_switch applies
// on and stores it (the store's error text, Storage; the client is
// switched anyway); restore_calendar_switch applies the stored one at
// start (off when unreadable).
std::expected<void, CommandError> store_calendar_switch(db::DbState* db, SystemCalendarClient& client, bool on);
void restore_calendar_switch(db::DbState& db, SystemCalendarClient& client);

void register_system_calendar_commands(CommandTable& table);

}  // namespace quil::calendar
