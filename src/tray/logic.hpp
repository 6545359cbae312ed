// The rules behind the tray's title and its list of today's meetings: the
// countdown to an event, the title text, which event is next, which events
// are today's and the time-range label of a menu entry.
//
// Events are the calendar model's records (calendar/event.hpp). Their times
// are RFC 3339 texts compared as the instants they denote; an all-day event
// carries plain dates "YYYY-MM-DD" instead (its end the day after its last
// day). Dates, weekdays and clock times shown to the user are local ones:
// every function that needs them takes the zone as an argument, so the
// rules hold for any zone and any clock. Nothing here keeps state or does
// input or output; every function is pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "util/time.hpp"

namespace quil::tray {

using Instant = util::SystemTime;
using calendar::CalendarEvent;

// A time zone: the offset of local clocks from UTC in force at an instant
// (it changes with daylight saving time).
using UtcOffset = std::function<std::chrono::seconds(std::chrono::sys_seconds)>;

// The machine's zone (TZ, else /etc/localtime), looked up for each instant.
UtcOffset local_zone();

// What the countdown says about one event.
struct CountdownText {
  enum class Kind { Hours, Minutes, Soon, InProgress, Later };
  Kind kind = Kind::Soon;
  uint32_t hours = 0, minutes = 0;  // Hours: both; Minutes: minutes
  std::string later;                // Later: "水 9:05", the start's local weekday and time

  // "1h 5m", "12m", "まもなく", "開催中", or the Later text.
  std::string display() const;
  bool operator==(const CountdownText&) const = default;
};

// None once the event has ended or ends within a minute; Later (weekday
// and time) from 24 hours ahead; InProgress under a minute ahead (or
// started); Soon under 6 minutes; Minutes under an hour; else Hours.
// Durations are whole seconds, truncated toward zero.
std::optional<CountdownText> compute_countdown_at(Instant start, Instant end, Instant now, const UtcOffset& zone);

// Titles of more than 10 characters (Unicode scalar values) keep the first
// 10 and end in "…".
std::string truncate_title(std::string_view title);

// "{title} in 12m", "{title} まもなく", "{title} 開催中", "{title} 水 9:05";
// without the name: "in 12m", "まもなく", "開催中", "水 9:05".
std::string format_tray_title(std::string_view title, const CountdownText& countdown, bool show_name);

// Within the coming 7 days, timed events only, not ended, and with
// invitees unless events without them are shown: the first one in input
// order already running, else the earliest start (the first of equal
// ones). nullptr when none qualifies.
const CalendarEvent* pick_next_event(std::span<const CalendarEvent> events, Instant now, bool show_no_invitee);

// Today's events for the menu: all-day events covering today (end date
// exclusive; a start date of today alone when the end is unreadable), in
// input order, then timed events that start today (local date) and have
// not ended, by start (stable). Events without invitees only when shown.
std::vector<const CalendarEvent*> today_menu_events(std::span<const CalendarEvent> events, Instant now,
                                                    const UtcOffset& zone, bool show_no_invitee);

// "9:00–10:30", "14:15–14:45": local 24-hour clock times (hour not padded,
// minutes always two digits) joined by an en dash; "{start} - {end}" unchanged when either
// text is not an RFC 3339 date-time.
std::string format_time_range(std::string_view start, std::string_view end, const UtcOffset& zone);

// A plain date "YYYY-MM-DD" (a real calendar date), or nullopt.
std::optional<std::chrono::year_month_day> parse_plain_date(std::string_view text);

// The tray's title now: the next event's countdown text, or nullopt when
// there is nothing to count down to (the title is cleared).
std::optional<std::string> tray_title(std::span<const CalendarEvent> events, Instant now, const UtcOffset& zone,
                                      bool show_name, bool show_no_invitee);

}  // namespace quil::tray
