#include "tray/logic.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include "support/scoped_env.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono;
using Kind = CountdownText::Kind;

Instant at(std::string_view rfc3339) { return *util::parse_rfc3339(rfc3339); }

// Tokyo: nine hours ahead, no daylight saving.
UtcOffset tokyo() {
  return [](sys_seconds) { return hours{9}; };
}

// New York around the end of daylight saving time in 2026: clocks go back
// from 02:00 EDT to 01:00 EST at 06:00 UTC on 1 November.
UtcOffset new_york_autumn() {
  return [](sys_seconds t) { return t < floor<seconds>(at("2026-11-01T06:00:00Z")) ? hours{-4} : hours{-5}; };
}

CalendarEvent event(std::string id, std::string start, std::string end, bool invitees = true) {
  CalendarEvent e{.id = std::move(id), .title = "会議", .start = std::move(start), .end = std::move(end)};
  if (invitees) e.attendees.push_back({.email = "a@example.com"});
  return e;
}

std::vector<std::string> ids(const std::vector<const CalendarEvent*>& events) {
  std::vector<std::string> out;
  for (const auto* e : events) out.push_back(e->id);
  return out;
}

// 2026-03-04 is a Wednesday; 10:00 UTC is 19:00 in Tokyo.
constexpr std::string_view kNow = "2026-03-04T10:00:00Z";

TEST(TrayCountdown, EdgesFollowTheSecondsLeftBeforeTheStart) {
  struct Case {
    int64_t start_in, end_in;  // seconds from now
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {-600, 0, std::nullopt},        // ended exactly now
      {-600, 59, std::nullopt},       // ends within a minute, still running
      {-600, 60, "開催中"},           // started, a minute left
      {59, 3600, "開催中"},
      {60, 3600, "まもなく"},
      {359, 3600, "まもなく"},
      {360, 3600, "6m"},
      {3599, 7200, "59m"},
      {3600, 7200, "1h 0m"},
      {3900, 7200, "1h 5m"},
      {86'399, 90'000, "23h 59m"},
      {86'400, 90'000, "木 19:00"},   // a day ahead: local weekday and time
      {30 * 3600, 31 * 3600, "金 1:00"},
  };
  const Instant now = at(kNow);
  for (const auto& c : cases) {
    auto countdown = compute_countdown_at(now + seconds{c.start_in}, now + seconds{c.end_in}, now, tokyo());
    std::optional<std::string> shown = countdown ? std::optional(countdown->display()) : std::nullopt;
    EXPECT_EQ(shown, c.shown) << "start in " << c.start_in << " s, end in " << c.end_in << " s";
  }
}

TEST(TrayCountdown, LaterNamesTheLocalWeekdayAndUnpaddedHour) {
  // Sunday 8 March 2026, 08:00 in Tokyo, 30 hours after Friday 23:00 UTC.
  Instant now = at("2026-03-06T17:00:00Z");
  auto countdown = compute_countdown_at(at("2026-03-07T23:00:00Z"), at("2026-03-08T00:00:00Z"), now, tokyo());
  ASSERT_TRUE(countdown);
  EXPECT_EQ(countdown->kind, Kind::Later);
  EXPECT_EQ(countdown->display(), "日 8:00");
}

TEST(TrayTitle, NameAndCountdownByKindAndSwitch) {
  struct Case {
    CountdownText countdown;
    std::string with_name, without_name;
  };
  const Case cases[] = {
      {{.kind = Kind::Minutes, .minutes = 12}, "定例 in 12m", "in 12m"},
      {{.kind = Kind::Hours, .hours = 1, .minutes = 5}, "定例 in 1h 5m", "in 1h 5m"},
      {{.kind = Kind::Soon}, "定例 まもなく", "まもなく"},
      {{.kind = Kind::InProgress}, "定例 開催中", "開催中"},
      {{.kind = Kind::Later, .later = "水 9:05"}, "定例 水 9:05", "水 9:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tray_title("定例", c.countdown, true), c.with_name);
    EXPECT_EQ(format_tray_title("定例", c.countdown, false), c.without_name);
  }
}

TEST(TrayTitle, LongTitlesAreCutAtTenCharacters) {
  EXPECT_EQ(truncate_title("0123456789"), "0123456789");
  EXPECT_EQ(truncate_title("0123456789A"), "0123456789…");
  EXPECT_EQ(truncate_title("週次定例会議の振り返り"), "週次定例会議の振り返…");
  EXPECT_EQ(truncate_title("週次定例会議の振り返"), "週次定例会議の振り返");  // 10 characters, 30 bytes
}

TEST(TrayNextEvent, PicksTheRunningOneFirstElseTheEarliest) {
  struct Case {
    std::string name;
    std::vector<CalendarEvent> events;
    bool show_no_invitee;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"no events", {}, true, std::nullopt},
      {"two running: the first listed, though the second began earlier",
       {event("a", "2026-03-04T09:50:00Z", "2026-03-04T11:00:00Z"),
        event("b", "2026-03-04T09:00:00Z", "2026-03-04T11:00:00Z")},
       true, "a"},
      {"none running: the earliest start",
       {event("late", "2026-03-04T15:00:00Z", "2026-03-04T16:00:00Z"),
        event("soon", "2026-03-04T11:00:00Z", "2026-03-04T12:00:00Z")},
       true, "soon"},
      {"equal starts: the first listed",
       {event("x", "2026-03-04T11:00:00Z", "2026-03-04T12:00:00Z"),
        event("y", "2026-03-04T11:00:00+00:00", "2026-03-04T11:30:00Z")},
       true, "x"},
      {"an event ending now is over",
       {event("over", "2026-03-04T09:00:00Z", "2026-03-04T10:00:00Z")}, true, std::nullopt},
      {"seven days and a second ahead is beyond the horizon",
       {event("far", "2026-03-11T10:00:01Z", "2026-03-11T11:00:00Z")}, true, std::nullopt},
      {"just inside the horizon",
       {event("week", "2026-03-11T09:59:59Z", "2026-03-11T11:00:00Z")}, true, "week"},
      {"an all-day event is never next", {event("day", "2026-03-04", "2026-03-05")}, true, std::nullopt},
      {"an unreadable time is skipped",
       {event("bad", "soon", "2026-03-04T12:00:00Z"), event("ok", "2026-03-04T13:00:00Z", "2026-03-04T14:00:00Z")},
       true, "ok"},
      {"without invitees, hidden when asked",
       {event("solo", "2026-03-04T11:00:00Z", "2026-03-04T12:00:00Z", false),
        event("team", "2026-03-04T12:00:00Z", "2026-03-04T13:00:00Z")},
       false, "team"},
      {"without invitees, shown by default",
       {event("solo", "2026-03-04T11:00:00Z", "2026-03-04T12:00:00Z", false)}, true, "solo"},
  };
  for (const auto& c : cases) {
    const CalendarEvent* next = pick_next_event(c.events, at(kNow), c.show_no_invitee);
    EXPECT_EQ(next ? std::optional(next->id) : std::nullopt, c.next) << c.name;
  }
}

TEST(TrayTodayList, AllDayFirstThenTimedByStartWithinTheLocalDay) {
  // Now: Wednesday 4 March, 19:00 in Tokyo.
  const std::vector<CalendarEvent> events = {
      event("late", "2026-03-04T13:00:00Z", "2026-03-04T14:00:00Z"),        // 22:00 today
      event("span", "2026-03-03", "2026-03-06"),                            // yesterday to tomorrow
      event("early", "2026-03-04T10:30:00Z", "2026-03-04T11:00:00Z"),       // 19:30 today
      event("overnight", "2026-03-03T14:30:00Z", "2026-03-04T16:00:00Z"),   // began yesterday 23:30, still on
      event("ended", "2026-03-04T01:00:00Z", "2026-03-04T02:00:00Z"),       // this morning, over
      event("tomorrow", "2026-03-04T15:30:00Z", "2026-03-04T16:00:00Z"),    // 00:30 tomorrow in Tokyo
      event("today-open", "2026-03-04", "someday"),                        // start today, unreadable end
      event("yesterday-open", "2026-03-03", "someday"),                    // start yesterday, unreadable end
      event("ends-today", "2026-03-03", "2026-03-04"),                      // end date is exclusive
      event("same-start", "2026-03-04T13:00:00+00:00", "2026-03-04T15:00:00Z"),
      event("garbage", "later", "later"),
  };
  EXPECT_EQ(ids(today_menu_events(events, at(kNow), tokyo(), true)),
            (std::vector<std::string>{"span", "today-open", "early", "late", "same-start"}));
  // The event that began yesterday is not listed, but it is the next event.
  EXPECT_EQ(pick_next_event(events, at(kNow), true)->id, "overnight");
}

TEST(TrayTodayList, EventsWithoutInviteesAreLeftOutWhenHidden) {
  const std::vector<CalendarEvent> events = {event("solo", "2026-03-04", "2026-03-05", false),
                                             event("team", "2026-03-04T11:00:00Z", "2026-03-04T12:00:00Z")};
  EXPECT_EQ(ids(today_menu_events(events, at(kNow), tokyo(), false)), (std::vector<std::string>{"team"}));
  EXPECT_EQ(ids(today_menu_events(events, at(kNow), tokyo(), true)), (std::vector<std::string>{"solo", "team"}));
}

TEST(TrayTodayList, TheLocalDayFollowsTheClockChange) {
  // 00:30 EDT on 1 November; at 23:30 that evening the clocks read EST.
  // With the morning's offset the evening event would fall on 2 November.
  const std::vector<CalendarEvent> events = {event("evening", "2026-11-02T04:30:00Z", "2026-11-02T05:00:00Z"),
                                             event("next-day", "2026-11-02T05:30:00Z", "2026-11-02T06:00:00Z")};
  EXPECT_EQ(ids(today_menu_events(events, at("2026-11-01T04:30:00Z"), new_york_autumn(), true)),
            (std::vector<std::string>{"evening"}));
}

TEST(TrayTimeRange, TwentyFourHourClockJoinedByAnEnDash) {
  struct Case {
    std::string start, end, shown;
  };
  const Case cases[] = {
      {"2026-03-04T01:00:00Z", "2026-03-04T02:00:00Z", "10:00–11:00"},
      {"2026-03-04T00:05:00Z", "2026-03-04T01:30:00Z", "9:05–10:30"},
      {"2026-03-04T05:15:00Z", "2026-03-04T05:45:00Z", "14:15–14:45"},
      {"2026-03-04T14:00:00Z", "2026-03-04T15:30:00Z", "23:00–0:30"},  // across midnight
      {"2026-03-04T03:05:00Z", "2026-03-04T03:45:00Z", "12:05–12:45"},  // noon
      {"2026-03-04T01:00:00Z", "tomorrow", "2026-03-04T01:00:00Z - tomorrow"},
      {"2026-03-04", "2026-03-05", "2026-03-04 - 2026-03-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time_range(c.start, c.end, tokyo()), c.shown) << c.start;
}

TEST(TrayTimeRange, EachEndIsReadWithTheOffsetInForceThen) {
  // 01:30 EDT to 01:30 EST: the same clock reading an hour apart.
  EXPECT_EQ(format_time_range("2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z", new_york_autumn()),
            "1:30–1:30");
}

TEST(TrayTitleNow, CountsDownToTheNextEventOrClears) {
  const Instant now = at(kNow);
  const std::vector<CalendarEvent> soon = {event("s", "2026-03-04T10:12:00Z", "2026-03-04T11:00:00Z")};
  EXPECT_EQ(tray_title(soon, now, tokyo(), true, true), "会議 in 12m");
  EXPECT_EQ(tray_title(soon, now, tokyo(), false, true), "in 12m");
  const std::vector<CalendarEvent> ending = {event("e", "2026-03-04T09:00:00Z", "2026-03-04T10:00:30Z")};
  EXPECT_EQ(tray_title(ending, now, tokyo(), true, true), std::nullopt);
  EXPECT_EQ(tray_title({}, now, tokyo(), true, true), std::nullopt);
}

TEST(TrayLocalZone, ReadsTheMachinesZoneForEachInstant) {
  {
    quil::testing::ScopedEnv env;
    env.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
    tzset();
    UtcOffset zone = local_zone();
    EXPECT_EQ(zone(floor<seconds>(at("2026-07-01T12:00:00Z"))), hours{-4});
    EXPECT_EQ(zone(floor<seconds>(at("2026-12-01T12:00:00Z"))), hours{-5});
  }
  tzset();
}

TEST(TrayPlainDate, OnlyRealCalendarDates) {
  EXPECT_TRUE(parse_plain_date("2028-02-29"));
  EXPECT_FALSE(parse_plain_date("2026-02-29"));
  EXPECT_FALSE(parse_plain_date("2026-3-04"));
  EXPECT_FALSE(parse_plain_date("2026-03-04T00:00:00Z"));
}

}  // namespace
}  // namespace quil::tray
