#include "calendar/cache.hpp"

#include <time.h>

#include <charconv>
#include <ctime>

#include "util/time.hpp"

namespace quil::calendar {
namespace {

// The rows whose start instant, as the store reads the text, lies within
// ?1..?2 (Unix seconds): the expression is the one the start index is built
// on, so a day's read visits only that day's rows. Each start text is then
// read again by our own RFC 3339 parser, which has the last word.
constexpr std::string_view kCacheDayRows =
    "SELECT event_id, title, description, start_at, end_at, attendees_json, conference_url "
    "FROM calendar_events_cache WHERE unixepoch(upper(start_at)) BETWEEN ?1 AND ?2";

CalendarError cache_error(CalendarError::Kind kind, std::string detail) { return {kind, 0, std::move(detail)}; }

CalendarError cache_db_error(std::string_view what, const db::DbError& e) {
  return cache_error(CalendarError::Kind::Database, std::string(what) + e.message());
}

int64_t cache_unix_seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The one instant of a local wall-clock time, trying both readings of the
// daylight-saving flag; none in a gap (neither reads back) or an overlap
// (both do, differently).
std::optional<std::time_t> cache_resolve_local(const std::tm& date, int hour, int minute, int second) {
  std::optional<std::time_t> found;
  for (int dst : {0, 1}) {
    std::tm wanted = date;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = second;
    wanted.tm_isdst = dst;
    std::tm probe = wanted;
    std::time_t t = mktime(&probe);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_year != date.tm_year || back.tm_mon != date.tm_mon || back.tm_mday != date.tm_mday ||
        back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second) {
      continue;
    }
    if (found && *found != t) return std::nullopt;
    found = t;
  }
  return found;
}

// One row of kCacheDayRows (and the attendees text); the reader's error,
// after failure_prefix, when a column does not read.
CalendarResult<std::pair<CalendarEvent, std::string>> cache_row(const db::Statement& stmt,
                                                                std::string_view failure_prefix) {
  CalendarEvent event;
  std::string attendees;
  auto read = db::read_row(stmt, event.id, event.title, event.description, event.start, event.end, attendees,
                           event.conference_url);
  if (!read) return std::unexpected(cache_db_error(failure_prefix, read.error()));
  return std::pair{std::move(event), std::move(attendees)};
}

CalendarResult<void> cache_fill_attendees(CalendarEvent& event, std::string_view json) {
  auto attendees = attendees_from_json(json);
  if (!attendees) return std::unexpected(cache_error(CalendarError::Kind::Parse, "attendees parse: " + attendees.error()));
  event.attendees = std::move(*attendees);
  return {};
}

CalendarError cache_ambiguous_local_time() { return cache_error(CalendarError::Kind::Unknown, "ambiguous local time"); }

// Every row of a statement of kCacheDayRows's columns that `keep` takes;
// the first row that does not read ends the call.
template <typename Keep>
CalendarResult<std::vector<CalendarEvent>> cache_rows(db::Statement& stmt, const Keep& keep) {
  std::vector<CalendarEvent> events;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return std::unexpected(cache_db_error("row error: ", has_row.error()));
    if (!*has_row) break;
    auto row = cache_row(stmt, "row error: ");
    if (!row) return std::unexpected(row.error());
    auto& [event, attendees] = *row;
    if (!keep(event)) continue;
    if (auto filled = cache_fill_attendees(event, attendees); !filled) return std::unexpected(filled.error());
    events.push_back(std::move(event));
  }
  return events;
}

// Every row of a kCacheDayRows statement whose start instant lies within
// day (inclusive).
CalendarResult<std::vector<CalendarEvent>> cache_day_rows(db::Statement& stmt,
                                                         const std::pair<Clock::time_point, Clock::time_point>& day) {
  const auto first = std::chrono::time_point_cast<util::SystemTime::duration>(day.first);
  const auto last = std::chrono::time_point_cast<util::SystemTime::duration>(day.second);
  return cache_rows(stmt, [&](const CalendarEvent& event) {
    auto start = util::parse_rfc3339(event.start);
    return start && *start >= first && *start <= last;
  });
}

// The decimal parser's complaint about a cached_at text.
std::string cached_at_complaint(std::string_view text, std::errc ec) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  return "invalid digit found in string";
}

}  // namespace

std::optional<std::pair<Clock::time_point, Clock::time_point>> local_day_bounds(Clock::time_point at) {
  std::time_t t = Clock::to_time_t(at);
  std::tm date{};
  localtime_r(&t, &date);
  auto first = cache_resolve_local(date, 0, 0, 0);
  auto last = cache_resolve_local(date, 23, 59, 59);
  if (!first || !last) return std::nullopt;
  return std::pair{Clock::from_time_t(*first), Clock::from_time_t(*last)};
}

CalendarResult<void> upsert_event(db::Connection& conn, std::string_view provider, const CalendarEvent& event,
                                  Clock::time_point now) {
  std::string attendees = attendees_to_json(event.attendees);
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO calendar_events_cache (event_id, provider, title, description, start_at, end_at, "
      "attendees_json, conference_url, cached_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!stmt) return std::unexpected(cache_db_error("cache upsert failed: ", stmt.error()));
  auto done = stmt->bind_all(event.id, provider, event.title, event.description, event.start, event.end, attendees,
                             event.conference_url, std::to_string(cache_unix_seconds(now)))
                  .run();
  if (!done) return std::unexpected(cache_db_error("cache upsert failed: ", done.error()));
  return {};
}

CalendarResult<std::optional<CalendarEvent>> get_cached_event(db::Connection& conn, std::string_view event_id,
                                                              Clock::time_point now) {
  auto stmt = conn.prepare(
      "SELECT event_id, title, description, start_at, end_at, attendees_json, conference_url, cached_at "
      "FROM calendar_events_cache WHERE event_id = ?1");
  if (!stmt) return std::unexpected(cache_db_error("cache read failed: ", stmt.error()));
  auto has_row = stmt->bind(1, event_id).step();
  if (!has_row) return std::unexpected(cache_db_error("cache read failed: ", has_row.error()));
  if (!*has_row) return std::optional<CalendarEvent>();
  auto row = cache_row(*stmt, "cache read failed: ");
  if (!row) return std::unexpected(row.error());
  std::string cached_at = stmt->column_text(7);
  int64_t written = 0;
  auto [end, ec] = std::from_chars(cached_at.data(), cached_at.data() + cached_at.size(), written);
  if (ec != std::errc() || end != cached_at.data() + cached_at.size()) {
    return std::unexpected(cache_error(CalendarError::Kind::Parse,
                                       "cached_at parse failed: " + cached_at_complaint(cached_at, ec)));
  }
  if (written < cache_unix_seconds(now) - kCacheFreshSeconds) return std::optional<CalendarEvent>();
  auto& [event, attendees] = *row;
  if (auto filled = cache_fill_attendees(event, attendees); !filled) return std::unexpected(filled.error());
  return std::optional<CalendarEvent>(std::move(event));
}

CalendarResult<std::vector<CalendarEvent>> get_cached_events_today(db::Connection& conn, Clock::time_point now) {
  auto day = local_day_bounds(now);
  if (!day) return std::unexpected(cache_ambiguous_local_time());
  // Start texts are compared as instants, whatever offset each carries;
  // cached_at is decimal text of the same width for every realistic time.
  auto stmt = conn.prepare(std::string(kCacheDayRows) + " AND cached_at >= ?3 ORDER BY start_at ASC");
  if (!stmt) return std::unexpected(cache_db_error("prepare failed: ", stmt.error()));
  stmt->bind_all(cache_unix_seconds(day->first), cache_unix_seconds(day->second),
                 std::to_string(cache_unix_seconds(now) - kCacheFreshSeconds));
  return cache_day_rows(*stmt, *day);
}

CalendarResult<std::vector<CalendarEvent>> get_cached_events_running_from_before_today(db::Connection& conn,
                                                                                   Clock::time_point now) {
  auto day = local_day_bounds(now);
  if (!day) return std::unexpected(cache_ambiguous_local_time());
  // Rows are kept for good, so "began before today" alone reaches back to
  // the first cached event: an event still running at now began at most
  // the longest cached event's length before it, which bounds the read on
  // the start index from below (both read through their indexes).
  auto longest = conn.prepare(
      "SELECT unixepoch(upper(end_at)) - unixepoch(upper(start_at)) AS length FROM calendar_events_cache "
      "WHERE length IS NOT NULL ORDER BY length DESC LIMIT 1");
  if (!longest) return std::unexpected(cache_db_error("prepare failed: ", longest.error()));
  auto has_longest = longest->step();
  if (!has_longest) return std::unexpected(cache_db_error("row error: ", has_longest.error()));
  if (!*has_longest) return std::vector<CalendarEvent>{};
  const int64_t earliest_start = cache_unix_seconds(now) - longest->column_int(0);
  auto stmt = conn.prepare(
      "SELECT event_id, title, description, start_at, end_at, attendees_json, conference_url "
      "FROM calendar_events_cache WHERE unixepoch(upper(start_at)) >= ?4 AND unixepoch(upper(start_at)) < ?1 "
      "AND unixepoch(upper(end_at)) >= ?2 AND cached_at >= ?3 ORDER BY start_at ASC");
  if (!stmt) return std::unexpected(cache_db_error("prepare failed: ", stmt.error()));
  stmt->bind_all(cache_unix_seconds(day->first), cache_unix_seconds(now),
                 std::to_string(cache_unix_seconds(now) - kCacheFreshSeconds), earliest_start);
  const auto first = std::chrono::time_point_cast<util::SystemTime::duration>(day->first);
  const auto at = std::chrono::time_point_cast<util::SystemTime::duration>(now);
  return cache_rows(*stmt, [&](const CalendarEvent& event) {
    auto start = util::parse_rfc3339(event.start);
    auto end = util::parse_rfc3339(event.end);
    return start && end && *start < first && *end >= at;
  });
}

CalendarResult<std::vector<CalendarEvent>> get_cached_events_for_day(db::Connection& conn, Clock::time_point at) {
  auto day = local_day_bounds(at);
  if (!day) return std::unexpected(cache_ambiguous_local_time());
  auto stmt = conn.prepare(std::string(kCacheDayRows) + " ORDER BY start_at ASC");
  if (!stmt) return std::unexpected(cache_db_error("prepare failed: ", stmt.error()));
  stmt->bind_all(cache_unix_seconds(day->first), cache_unix_seconds(day->second));
  return cache_day_rows(*stmt, *day);
}

}  // namespace quil::calendar
