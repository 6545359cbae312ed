#include "calendar/system_calendar.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <mutex>

#include "app/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace quil::calendar {
namespace {

using std::chrono::minutes;

// Tokyo time for the local wall-clock readings (no daylight saving there),
// or a zone given by the test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz = "JST-9") {
    env_.set("TZ", tz);
    tzset();
  }

 private:
  // Declared in this order so that TZ is restored before tzset runs again.
  struct TzsetOnExit {
    ~TzsetOnExit() { tzset(); }
  } tzset_on_exit_;
  quil::testing::ScopedEnv env_;
};

SystemClock::time_point tokyo(int day, int hour, int minute, int second = 0) {
  std::tm tm{.tm_sec = second, .tm_min = minute, .tm_hour = hour - 9, .tm_mday = day, .tm_mon = 0, .tm_year = 125};
  return SystemClock::from_time_t(timegm(&tm));
}

TEST(ParseCalendarOutput, RecordsFieldsAndMeetingLinks) {
  quil::testing::LogCapture logs("quil::calendar");
  EXPECT_TRUE(parse_calendar_output(" \n\t ").empty());
  EXPECT_FALSE(logs.contains("Skipping"));

  auto events = parse_calendar_output(
      "朝会<<<>>>2025年1月15日 水曜日 9:00:00<<<>>>2025年1月15日 水曜日 9:30:00{DELIM}"
      " 壊れた<<<>>>だけ {DELIM}"
      "定例<<<>>>2025-01-15T10:00:00<<<>>>2025-01-15T11:00:00<<<>>> 議題 https://meet.google.com/abc-defg-hij 参照 "
      "<<<>>>a@x.jp||| |||b@x.jp<<<>>>{DELIM}{DELIM}"
      "外部<<<>>>2025-01-15T12:00:00Z<<<>>>2025-01-15T13:00:00Z<<<>>>https://zoom.us/j/1 "
      "https://teams.microsoft.com/l/meetup-join/2<<<>>><<<>>> https://example.com/room ");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(logs.contains("Skipping malformed calendar event: 壊れた<<<>>>だけ"));
  EXPECT_EQ(events[0], (SystemCalendarEvent{.id = "macos-cal-0", .title = "朝会", .start_time = "2025-01-15T9:00:00",
                                            .end_time = "2025-01-15T9:30:00"}));
  EXPECT_EQ(events[1], (SystemCalendarEvent{.id = "macos-cal-2",
                                            .title = "定例",
                                            .start_time = "2025-01-15T10:00:00",
                                            .end_time = "2025-01-15T11:00:00",
                                            .attendees = {"a@x.jp", "b@x.jp"},
                                            .meeting_url = "https://meet.google.com/abc-defg-hij",
                                            .description = "議題 https://meet.google.com/abc-defg-hij 参照"}));
  EXPECT_EQ(events[2].id, "macos-cal-4");
  EXPECT_EQ(events[2].meeting_url, "https://example.com/room") << "the event's own URL wins";
  EXPECT_EQ(find_meeting_link("https://teams.microsoft.com/l/meetup-join/2 https://us05web.zoom.us/j/9\tx"),
            "https://us05web.zoom.us/j/9")
      << "Zoom before Teams, up to the white space";
  EXPECT_EQ(find_meeting_link("https://zoom.us/s/1"), std::nullopt);
}

TEST(NormalizeDateString, JapaneseEnglishAndUnknownTexts) {
  struct Case {
    const char* text;
    const char* normalized;
  } cases[] = {
      {"2025年1月15日 水曜日 14:00:00", "2025-01-15T14:00:00"},
      {"2025年1月15日水曜日", "2025-01-15T00:00:00"},
      {"Wednesday, January 15, 2025 at 2:00:00 PM", "2025-01-15T14:00:00"},
      {"January 15, 2025 14:00:00", "2025-01-15T14:00:00"},
      {"01/15/2025 2:00:00 AM", "2025-01-15T02:00:00"},
      {"2025-01-15T14:00:00+09:00", "2025-01-15T14:00:00+09:00"},
      {"2025-01-15T14:00:00Z", "2025-01-15T14:00:00Z"},
      {"来週のどこか", "来週のどこか"},
      {"Wednesday, January 15, 2025 at 2:00:00 PM and more", "Wednesday, January 15, 2025 at 2:00:00 PM and more"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date_string(c.text), c.normalized) << c.text;

  EXPECT_EQ(extract_number_before("2025年1月", "月"), 1u);
  EXPECT_EQ(extract_number_before("x年", "年"), std::nullopt);
  EXPECT_EQ(extract_number_before("2025", "年"), std::nullopt);
  EXPECT_EQ(extract_number_before("99999999999年", "年"), std::nullopt);
}

TEST(ParseIsoOrApplescriptDate, InstantsFromOffsetsAndFromOneLocalReading) {
  LocalZone zone;
  EXPECT_EQ(parse_iso_or_applescript_date("2025-01-15T05:00:00Z").value(), tokyo(15, 14, 0));
  EXPECT_EQ(parse_iso_or_applescript_date("2025-01-15T14:00:00").value(), tokyo(15, 14, 0));
  EXPECT_EQ(parse_iso_or_applescript_date("2025年1月15日 水曜日 14:00:00").value(), tokyo(15, 14, 0));
  EXPECT_EQ(parse_iso_or_applescript_date("来週").error(), "Failed to parse date: 来週");
  LocalZone skipping("XST5XDT,M3.2.0/2,M11.1.0/2");  // 9 March 2025 skips 02:00-03:00
  EXPECT_EQ(parse_iso_or_applescript_date("2025-03-09T02:30:00").error(), "Failed to parse date: 2025-03-09T02:30:00");
  EXPECT_TRUE(parse_iso_or_applescript_date("2025-03-09T03:30:00"));
}

SystemCalendarEvent desktop_event(std::string id, SystemClock::time_point start, minutes length = minutes(30)) {
  auto text = [](SystemClock::time_point t) {
    std::time_t tt = SystemClock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(out);
  };
  // The title names the event: ids are given by position in each answer.
  return SystemCalendarEvent{.id = id, .title = id, .start_time = text(start), .end_time = text(start + length)};
}

TEST(MatchEventToMeeting, NearestStartAndItsConfidence) {
  LocalZone zone;
  const auto now = tokyo(15, 10, 0);
  struct Case {
    std::vector<SystemCalendarEvent> events;
    std::optional<std::string> id;
    double confidence;
  } cases[] = {
      {{}, std::nullopt, 0},
      {{desktop_event("in-20", now + minutes(20)), desktop_event("in-5", now + minutes(5) + std::chrono::seconds(59))}, "in-5", 0.8},
      {{desktop_event("in-15", now + minutes(15)), desktop_event("in-29", now + minutes(29))}, "in-15", 0.6},
      {{desktop_event("in-16", now + minutes(16))}, "in-16", 0.4},
      {{desktop_event("a", now + minutes(3)), desktop_event("b", now - minutes(3))}, "a", 0.8},
      {{SystemCalendarEvent{.id = "unreadable", .start_time = "いつか"}}, "unreadable", 0.3},
  };
  for (const auto& c : cases) {
    auto chosen = match_event_to_meeting(c.events, now);
    EXPECT_EQ(chosen ? std::optional(chosen->event.id) : std::nullopt, c.id);
    if (chosen) {
      EXPECT_DOUBLE_EQ(chosen->confidence, c.confidence) << *c.id;
    }
  }
  auto three = desktop_event("x", now + minutes(3));
  three.attendees = {"a@x.jp", "b@x.jp"};
  EXPECT_EQ(build_meeting_context(*match_event_to_meeting({three}, now)),
            "会議名: x\n開始: 2025-01-15T10:03:00\n終了: 2025-01-15T10:33:00\n参加者: a@x.jp, b@x.jp\n説明: なし\n信頼度: 80%");
}

// The desktop calendar as a list of records, answering the window asked.
class RecordedCalendar : public DesktopCalendarBackend {
 public:
  std::vector<SystemCalendarEvent> events;
  std::optional<std::string> failure;
  mutable std::vector<std::pair<SystemClock::time_point, SystemClock::time_point>> asked;
  mutable int counts = 0;

  std::expected<uint64_t, std::string> count_calendars() const override {
    ++counts;
    if (failure) return std::unexpected(*failure);
    return 2;
  }
  std::expected<std::vector<DesktopEventRecord>, std::string> events_starting_between(
      SystemClock::time_point from, SystemClock::time_point to) const override {
    asked.emplace_back(from, to);
    if (failure) return std::unexpected(*failure);
    std::vector<DesktopEventRecord> out;
    for (const auto& e : events) {
      auto start = parse_iso_or_applescript_date(e.start_time).value();
      if (start >= from && start <= to) out.push_back({.title = e.title, .start = e.start_time, .end = e.end_time});
    }
    return out;
  }
  std::expected<void, std::string> open_settings() const override { return {}; }
};

TEST(SystemCalendarClient, StatusAndLookAheadFollowTheSwitch) {
  auto backend = std::make_shared<RecordedCalendar>();
  SystemCalendarClient client(backend);
  EXPECT_EQ(client.status(), CalendarStatus{});
  EXPECT_EQ(backend->counts, 0) << "nothing is asked while switched off";
  EXPECT_EQ(client.meeting_context(tokyo(15, 10, 0)), std::nullopt);
  EXPECT_EQ(client.match_recording_to_calendar(15, tokyo(15, 10, 0)).value(), std::nullopt);
  EXPECT_TRUE(backend->asked.empty());

  EXPECT_EQ(client.request_permission(), (CalendarStatus{.enabled = true, .access_granted = true, .calendar_count = 2}));
  backend->failure = "The name org.gnome.evolution.dataserver.Sources5 was not provided by any .service files";
  EXPECT_EQ(client.status(), (CalendarStatus{.error = backend->failure}));
  EXPECT_EQ(client.upcoming(0, tokyo(15, 10, 0)).error().text(), "minutes must be positive");
  EXPECT_EQ(client.upcoming(0, tokyo(15, 10, 0)).error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(client.upcoming(30, tokyo(15, 10, 0)).error().text(), *backend->failure);
  EXPECT_EQ(client.meeting_context(tokyo(15, 10, 0)), std::nullopt);
  EXPECT_EQ(client.match_recording_to_calendar(-15, tokyo(15, 10, 0)).error().text(), "minutes must be positive");
}

// The switch survives a restart: stored when set, applied at start.
TEST(SystemCalendarClient, TheSwitchIsStoredAndAppliedAtTheNextStart) {
  quil::testing::TempDir dir;
  auto backend = std::make_shared<RecordedCalendar>();
  for (const bool on : {true, false}) {
    {
      auto conn = app::open_store(dir.path());
      ASSERT_TRUE(conn);
      db::DbState db(std::move(*conn));
      SystemCalendarClient client(backend);
      ASSERT_TRUE(store_calendar_switch(&db, client, on));
      EXPECT_EQ(client.enabled(), on);
    }
    auto conn = app::open_store(dir.path());
    ASSERT_TRUE(conn);
    db::DbState db(std::move(*conn));
    SystemCalendarClient restarted(backend);
    restore_calendar_switch(db, restarted);
    EXPECT_EQ(restarted.enabled(), on);
  }
}

TEST(SystemCalendarClient, ARecordingIsMatchedAtItsOwnStartWithRunningEventsWeighedToo) {
  LocalZone zone;
  const auto at = tokyo(15, 10, 0);
  auto backend = std::make_shared<RecordedCalendar>();
  SystemCalendarClient client(backend);
  client.set_enabled(true);
  struct Case {
    const char* name;
    std::vector<SystemCalendarEvent> events;
    std::optional<std::string> id;
    double confidence;
  } cases[] = {
      {"running since 10 minutes, nothing ahead", {desktop_event("running", at - minutes(10))}, "running", 0.95},
      {"starts in 5", {desktop_event("in-5", at + minutes(5))}, "in-5", 0.7},
      {"starts in 15", {desktop_event("in-15", at + minutes(15))}, "in-15", 0.5},
      {"starts in 16", {desktop_event("in-16", at + minutes(16))}, std::nullopt, 0},
      {"ended before the start", {desktop_event("over", at - minutes(14), minutes(10))}, std::nullopt, 0},
      {"running beats starting", {desktop_event("in-1", at + minutes(1)), desktop_event("running", at - minutes(5))},
       "running", 0.95},
      {"two running: the look-ahead's comes first", {desktop_event("a", at - minutes(5)), desktop_event("b", at + std::chrono::seconds(30))},
       "b", 0.95},
  };
  for (const auto& c : cases) {
    backend->events = c.events;
    auto match = client.match_recording_to_calendar(15, at);
    ASSERT_TRUE(match) << c.name;
    EXPECT_EQ(*match ? std::optional((*match)->event.title) : std::nullopt, c.id) << c.name;
    if (*match) {
      EXPECT_DOUBLE_EQ((*match)->confidence, c.confidence) << c.name;
    }
  }
  // Both windows are measured from the recording's start, not from now.
  ASSERT_GE(backend->asked.size(), 2u);
  EXPECT_EQ(backend->asked[0], std::pair(at, at + minutes(60)));
  EXPECT_EQ(backend->asked[1], std::pair(at - minutes(15), at - std::chrono::seconds(1)));
}

TEST(SystemCalendarJson, KeysInOrderWithNulls) {
  EXPECT_EQ(compact_json(to_json(MeetingContext{.event = {.id = "macos-cal-0", .title = "t", .start_time = "s", .end_time = "e"},
                                                .confidence = 0.95})),
            R"({"event":{"id":"macos-cal-0","title":"t","start_time":"s","end_time":"e","attendees":[],)"
            R"("meeting_url":null,"description":null},"confidence":0.95,"context_layer":1})");
  EXPECT_EQ(compact_json(to_json(CalendarStatus{})),
            R"({"enabled":false,"access_granted":false,"calendar_count":0,"error":null})");
}

}  // namespace
}  // namespace quil::calendar
