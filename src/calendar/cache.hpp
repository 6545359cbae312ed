// The calendar event cache: the events fetched from a calendar provider,
// kept in the store's table calendar_events_cache (one row per event id,
// created with the schema), so that detectors and commands find today's
// events without asking the provider again and the post-recording pipeline
// can match a recording to the events of its day afterwards.
//
// Rows are only inserted or replaced; each carries the local clock's Unix
// seconds of its write (cached_at) and counts as fresh for 300 s after it,
// inclusive. The event's location is not stored. Every operation works on
// the connection its caller lends it and prepares its statement per call;
// now is injectable for tests. Errors (CalendarError::message()):
//   "parse error: attendees serialize: ..." / "database error: cache upsert failed: ..."
//   "database error: cache read failed: ..." / "parse error: cached_at parse failed: ..."
//   "parse error: attendees parse: ..." (any reader; no partial list)
//   "database error: prepare failed: ..." / "database error: query failed: ..." /
//   "database error: row error: ..."
//   "unknown error: ambiguous local time" (the day's 00:00:00 or 23:59:59
//   falls into a gap or an overlap of the local time zone)
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/event.hpp"
#include "db/sqlite.hpp"

namespace quil::calendar {

inline constexpr int64_t kCacheFreshSeconds = 300;

using Clock = std::chrono::system_clock;

// Inserts or replaces the event's row, provider and cached_at included.
CalendarResult<void> upsert_event(db::Connection& conn, std::string_view provider, const CalendarEvent& event,
                                  Clock::time_point now = Clock::now());

// The event by id; none when there is no row or it is stale (a stale row
// answers none before its attendees are read).
CalendarResult<std::optional<CalendarEvent>> get_cached_event(db::Connection& conn, std::string_view event_id,
                                                              Clock::time_point now = Clock::now());

// Fresh rows whose start lies within the current local day, in start_at order.
CalendarResult<std::vector<CalendarEvent>> get_cached_events_today(db::Connection& conn,
                                                                   Clock::time_point now = Clock::now());

// Fresh rows that started before the current local day and have not ended
// at now (a meeting running across midnight), in start_at order: today's
// read leaves them out, while a source asked for today's events answers
// them.
CalendarResult<std::vector<CalendarEvent>> get_cached_events_running_from_before_today(db::Connection& conn,
                                                                                   Clock::time_point now);

// Rows of any age whose start instant lies within the local calendar day of
// at (00:00:00 to 23:59:59, inclusive), in start_at text order; rows whose
// start is not RFC 3339 are left out.
CalendarResult<std::vector<CalendarEvent>> get_cached_events_for_day(db::Connection& conn, Clock::time_point at);

// The instants of 00:00:00 and 23:59:59 local time on the local date of at;
// none when either falls into a gap or an overlap of the time zone.
std::optional<std::pair<Clock::time_point, Clock::time_point>> local_day_bounds(Clock::time_point at);

}  // namespace quil::calendar
