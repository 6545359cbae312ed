#include "calendar/cache.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>

#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::calendar {
namespace {

using quil::testing::exec;
using quil::testing::scalar;

Clock::time_point cache_test_at(std::string_view rfc3339) {
  return std::chrono::time_point_cast<Clock::duration>(*util::parse_rfc3339(rfc3339));
}

CalendarEvent cache_event(std::string id, std::string start, std::string end = "2025-03-05T01:00:00+09:00") {
  return CalendarEvent{.id = std::move(id), .title = "定例", .start = std::move(start), .end = std::move(end)};
}

std::vector<std::string> cache_ids_of(const CalendarResult<std::vector<CalendarEvent>>& events) {
  std::vector<std::string> out;
  if (!events) return {"error: " + events.error().message()};
  for (const auto& e : *events) out.push_back(e.id);
  return out;
}

// The local time zone for one test: Tokyo (no daylight saving), or a
// zone whose clocks skip from midnight to one o'clock on 9 March 2025.
class CalendarCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { use_zone("JST-9"); }
  void use_zone(const std::string& tz) {
    env_.set("TZ", tz);
    tzset();
  }
  quil::testing::TempDir dir_;
  db::Connection conn_ = quil::testing::open_store(dir_.path());
  // Declared in this order so that TZ is restored before tzset runs again.
  struct TzsetOnExit {
    ~TzsetOnExit() { tzset(); }
  } tzset_on_exit_;
  quil::testing::ScopedEnv env_;
};

TEST_F(CalendarCacheTest, StoringTwiceKeepsOneRowWithTheSecondContentAndNoLocation) {
  auto first = cache_event("ev", "2025-03-04T10:00:00+09:00");
  first.location = "会議室A";
  first.attendees = {{.email = "a@x", .display_name = "A", .role = AttendeeRole::Organizer}};
  ASSERT_TRUE(upsert_event(conn_, "google", first, cache_test_at("2025-03-04T00:00:00Z")));
  auto second = first;
  second.title = "変更後";
  second.description = "議題";
  ASSERT_TRUE(upsert_event(conn_, "other", second, cache_test_at("2025-03-04T00:01:00Z")));

  EXPECT_EQ(scalar(conn_, "SELECT count(*) || ' ' || provider || ' ' || cached_at FROM calendar_events_cache"),
            "1 other " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            cache_test_at("2025-03-04T00:01:00Z").time_since_epoch())
                                            .count()));
  auto read = get_cached_event(conn_, "ev", cache_test_at("2025-03-04T00:01:00Z"));
  ASSERT_TRUE(read && *read);
  second.location.reset();
  EXPECT_EQ(**read, second);
}

TEST_F(CalendarCacheTest, OneEventByIdIsFreshForThreeHundredSeconds) {
  const auto written = cache_test_at("2025-03-04T00:00:00Z");
  ASSERT_TRUE(upsert_event(conn_, "google", cache_event("ev", "2025-03-04T10:00:00+09:00"), written));
  EXPECT_TRUE(get_cached_event(conn_, "ev", written + std::chrono::seconds(300)).value().has_value());
  EXPECT_FALSE(get_cached_event(conn_, "ev", written + std::chrono::seconds(301)).value().has_value());
  EXPECT_FALSE(get_cached_event(conn_, "missing", written).value().has_value());

  exec(conn_, "UPDATE calendar_events_cache SET cached_at = 'soon'");
  EXPECT_EQ(get_cached_event(conn_, "ev", written).error().message(),
            "parse error: cached_at parse failed: invalid digit found in string");
}

TEST_F(CalendarCacheTest, TheDayReadTakesRowsOfAnyAgeWhoseStartFallsOnTheLocalDay) {
  const auto long_ago = cache_test_at("2024-01-01T00:00:00Z");
  for (const auto& e : {cache_event("next-day", "2025-03-05T00:00:00+09:00"),
                        cache_event("last-second", "2025-03-04T23:59:59+09:00"),
                        cache_event("utc-morning", "2025-03-04T01:00:00Z"),  // 10:00 in Tokyo
                        cache_event("first-second", "2025-03-03T15:00:00Z"),
                        cache_event("day-before", "2025-03-03T23:59:59+09:00"),
                        cache_event("date-only", "2025-03-04")}) {
    ASSERT_TRUE(upsert_event(conn_, "google", e, long_ago));
  }
  // In start_at text order, whatever the offset of each text.
  EXPECT_EQ(cache_ids_of(get_cached_events_for_day(conn_, cache_test_at("2025-03-04T12:00:00+09:00"))),
            (std::vector<std::string>{"first-second", "utc-morning", "last-second"}));
  EXPECT_EQ(cache_ids_of(get_cached_events_today(conn_, cache_test_at("2025-03-04T12:00:00+09:00"))),
            std::vector<std::string>{})
      << "today's read takes fresh rows only";
  ASSERT_TRUE(upsert_event(conn_, "google", cache_event("fresh", "2025-03-04T18:00:00+09:00"),
                           cache_test_at("2025-03-04T11:55:00+09:00")));
  EXPECT_EQ(cache_ids_of(get_cached_events_today(conn_, cache_test_at("2025-03-04T12:00:00+09:00"))),
            std::vector<std::string>{"fresh"});
}

TEST_F(CalendarCacheTest, DayReadsFailOnUnreadableAttendeesAndOnADayWithoutAMidnight) {
  ASSERT_TRUE(upsert_event(conn_, "google", cache_event("ev", "2025-03-09T12:00:00+09:00"), Clock::now()));
  EXPECT_EQ(cache_ids_of(get_cached_events_for_day(conn_, cache_test_at("2025-03-09T12:00:00+09:00"))),
            std::vector<std::string>{"ev"});
  use_zone("XST5XDT,M3.2.0/0,M11.1.0/1");  // 9 March 2025 starts at 01:00
  EXPECT_EQ(get_cached_events_for_day(conn_, cache_test_at("2025-03-09T12:00:00-05:00")).error().message(),
            "unknown error: ambiguous local time");
  EXPECT_EQ(get_cached_events_today(conn_, cache_test_at("2025-03-09T12:00:00-05:00")).error().message(),
            "unknown error: ambiguous local time");
  use_zone("JST-9");
  exec(conn_, "UPDATE calendar_events_cache SET attendees_json = '[{\"email\":\"a\"}]'");
  auto failed = get_cached_events_for_day(conn_, cache_test_at("2025-03-09T12:00:00+09:00"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("parse error: attendees parse: missing field `role`"))
      << failed.error().message();
}

TEST_F(CalendarCacheTest, TodaysFreshRowsAreChosenByTheInstantTheirStartDenotes) {
  const auto now = cache_test_at("2025-03-04T12:00:00+09:00");
  struct Case {
    const char* id;
    const char* start;
    bool today;
  } cases[] = {
      {"late-evening-in-utc", "2025-03-04T14:30:00Z", true},        // 23:30 in Tokyo
      {"late-evening-local", "2025-03-04T23:30:00+09:00", true},
      {"lower-case-letters", "2025-03-04t03:00:00z", true},          // 12:00 in Tokyo
      {"fraction", "2025-03-04T00:00:00.250-05:00", true},           // 14:00 in Tokyo
      {"first-second", "2025-03-04T00:00:00+09:00", true},
      {"yesterday-in-utc", "2025-03-03T14:59:59Z", false},           // 23:59:59 the day before
      {"east-of-tokyo", "2025-03-04T08:00:00+10:00", true},  // 07:00 in Tokyo
      {"east-written-yesterday", "2025-03-04T00:30:00+10:00", false},
      {"tomorrow-written-as-today", "2025-03-04T15:00:00Z", false},  // 00:00 the next day
      {"west-of-utc-yesterday", "2025-03-03T09:59:59-05:00", false},
      {"date-only", "2025-03-04", false},
      {"no-offset", "2025-03-04T10:00:00", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(upsert_event(conn_, "google", cache_event(c.id, c.start), now - std::chrono::seconds(10)));
    if (c.today) expected.push_back(c.id);
  }
  auto today = cache_ids_of(get_cached_events_today(conn_, now));
  auto day = cache_ids_of(get_cached_events_for_day(conn_, now));
  std::ranges::sort(expected);
  for (auto* ids : {&today, &day}) std::ranges::sort(*ids);
  EXPECT_EQ(today, expected);
  EXPECT_EQ(day, expected);
}

TEST_F(CalendarCacheTest, AMeetingRunningAcrossMidnightIsReadBesideTodaysRows) {
  const auto now = cache_test_at("2025-03-04T00:10:00+09:00");
  struct Case {
    const char* id;
    const char* start;
    const char* end;
    bool fresh;
    bool running;
  } cases[] = {
      {"across-midnight", "2025-03-03T23:30:00+09:00", "2025-03-04T00:30:00+09:00", true, true},
      {"across-in-utc", "2025-03-03T14:00:00Z", "2025-03-03T15:10:00Z", true, true},  // ends at now
      {"ended-before-now", "2025-03-03T23:00:00+09:00", "2025-03-04T00:05:00+09:00", true, false},
      {"stale", "2025-03-03T23:30:00+09:00", "2025-03-04T00:30:00+09:00", false, false},
      {"started-today", "2025-03-04T00:00:00+09:00", "2025-03-04T01:00:00+09:00", true, false},
      {"unreadable-end", "2025-03-03T23:30:00+09:00", "soon", true, false},
  };
  for (const Case& c : cases) {
    const auto written = c.fresh ? now - std::chrono::seconds(10) : now - std::chrono::hours(48);
    ASSERT_TRUE(upsert_event(conn_, "google", cache_event(c.id, c.start, c.end), written));
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.running) expected.push_back(c.id);
  }
  auto running = cache_ids_of(get_cached_events_running_from_before_today(conn_, now));
  std::ranges::sort(running);
  std::ranges::sort(expected);
  EXPECT_EQ(running, expected);
  EXPECT_EQ(cache_ids_of(get_cached_events_today(conn_, now)), std::vector<std::string>{"started-today"})
      << "today's read keeps to rows that start today";
}

// Rows stay for good, so most are long over; an event that began days or
// weeks before today and still runs is read beside today's rows however
// far back it began, and one that ended is not, however close to now.
TEST_F(CalendarCacheTest, AnEventThatBeganLongBeforeTodayAndStillRunsIsRead) {
  const auto now = cache_test_at("2025-03-04T10:00:00+09:00");
  const auto fresh = now - std::chrono::seconds(10);
  // A year of short past events, one a day.
  for (int day = 1; day <= 365; ++day) {
    const auto start = std::chrono::time_point_cast<util::SystemTime::duration>(now - std::chrono::hours(24 * day));
    ASSERT_TRUE(upsert_event(conn_, "google",
                             cache_event("past-" + std::to_string(day), util::to_rfc3339(start),
                                         util::to_rfc3339(start + std::chrono::minutes(30))),
                             fresh));
  }
  struct Case {
    const char* id;
    const char* start;
    const char* end;
    bool running;
  } cases[] = {
      {"offsite-nine-days", "2025-02-23T09:00:00+09:00", "2025-03-06T18:00:00+09:00", true},
      {"leave-forty-days", "2025-01-23T00:00:00Z", "2025-03-10T00:00:00Z", true},
      {"ends-at-now", "2025-02-01T10:00:00+09:00", "2025-03-04T10:00:00+09:00", true},
      {"ended-a-minute-ago", "2025-02-01T10:00:00+09:00", "2025-03-04T09:59:00+09:00", false},
      {"ended-yesterday", "2024-12-01T00:00:00+09:00", "2025-03-03T12:00:00+09:00", false},
      {"ended-last-year", "2024-01-01T00:00:00+09:00", "2024-06-01T00:00:00+09:00", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(upsert_event(conn_, "google", cache_event(c.id, c.start, c.end), fresh));
    if (c.running) expected.push_back(c.id);
  }
  auto running = cache_ids_of(get_cached_events_running_from_before_today(conn_, now));
  std::ranges::sort(running);
  std::ranges::sort(expected);
  EXPECT_EQ(running, expected);
}

}  // namespace
}  // namespace quil::calendar
