// The desktop calendar beside the Google one: its events join the poller's
// feed and the tray's upcoming list while its switch is on, duplicates kept
// once, each calendar's failure leaving the other's events.
#include <gtest/gtest.h>

#include <time.h>

#include <ctime>

#include "detection/calendar_autorecord.hpp"
#include "detection_fixture.hpp"
#include "util/time.hpp"

namespace quil::detection {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Local wall-clock text, the form the desktop calendar service answers in.
std::string desktop_feed_test_local(Clock::time_point at) {
  std::time_t t = Clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// The desktop calendar service as a list of records, answering the window asked.
class DesktopCalendarStandIn : public calendar::DesktopCalendarBackend {
 public:
  std::vector<calendar::DesktopEventRecord> records;
  std::optional<std::string> failure;

  std::expected<uint64_t, std::string> count_calendars() const override { return 1; }
  std::expected<std::vector<calendar::DesktopEventRecord>, std::string> events_starting_between(
      Clock::time_point from, Clock::time_point to) const override {
    if (failure) return std::unexpected(*failure);
    std::vector<calendar::DesktopEventRecord> out;
    for (const auto& r : records) {
      auto start = calendar::parse_iso_or_applescript_date(r.start).value();
      if (start >= from && start <= to) out.push_back(r);
    }
    return out;
  }
  std::expected<void, std::string> open_settings() const override { return {}; }
};

calendar::CalendarEvent desktop_feed_test_event(std::string id, std::string title, std::string start) {
  return {.id = std::move(id), .title = std::move(title), .start = std::move(start), .end = "2026-05-01T12:00:00+00:00"};
}

TEST(MergeCalendarEvents, DuplicatesByIdOrByInstantAndTitleAreKeptOnceInStartOrder) {
  const std::vector<calendar::CalendarEvent> google = {
      desktop_feed_test_event("g-2", "定例", "2026-05-01T10:00:00+00:00"),
      desktop_feed_test_event("g-1", "顧客レビュー", "2026-05-01T09:00:00+09:00"),
  };
  const std::vector<calendar::CalendarEvent> desktop = {
      // The same instant as g-2 in another offset, the same title: the same event.
      desktop_feed_test_event("d-1", " 定例 ", "2026-05-01T19:00:00+09:00"),
      // The same id as g-1.
      desktop_feed_test_event("g-1", "別の名前", "2026-05-01T11:00:00+00:00"),
      // Same instant, another title: another event.
      desktop_feed_test_event("d-2", "1on1", "2026-05-01T10:00:00+00:00"),
      desktop_feed_test_event("d-3", "朝会", "2026-05-01T08:00:00+00:00"),
  };
  auto merged = merge_calendar_events(google, desktop);
  std::vector<std::string> ids;
  for (const auto& e : merged) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"g-1", "d-3", "g-2", "d-2"}));
}

TEST(DesktopCalendarEvent, TimesBecomeInstantsAndTheIdStaysFromOneAnswerToTheNext) {
  const auto at = Clock::from_time_t(Clock::to_time_t(Clock::now()));
  calendar::SystemCalendarEvent first{.id = "macos-cal-0", .title = "設計会議",
                                      .start_time = desktop_feed_test_local(at),
                                      .end_time = desktop_feed_test_local(at + 30min),
                                      .attendees = {"a@example.com"},
                                      .meeting_url = "https://meet.google.com/abc-defg-hij"};
  auto second = first;
  second.id = "macos-cal-3";
  auto a = desktop_calendar_event(first);
  auto b = desktop_calendar_event(second);
  EXPECT_EQ(a.id, b.id);
  EXPECT_TRUE(a.id.starts_with("desktop-")) << a.id;
  EXPECT_EQ(util::parse_rfc3339(a.start), at);
  EXPECT_EQ(util::parse_rfc3339(a.end), at + 30min);
  EXPECT_EQ(a.conference_url, first.meeting_url);
  ASSERT_EQ(a.attendees.size(), 1u);
  EXPECT_EQ(a.attendees[0].email, "a@example.com");
  second.title = "別の会議";
  EXPECT_NE(desktop_calendar_event(second).id, a.id);
}

class DesktopFeedPollerTest : public DetectionFixture {
 protected:
  DesktopFeedPollerTest() {
    set_pref("auto_record_calendar", "true");
    google_.accounts = [this] { return google_accounts_; };
    google_.fetch_today = [this]() -> calendar::CalendarResult<std::vector<calendar::CalendarEvent>> {
      if (google_failure_) return std::unexpected(calendar::CalendarError{calendar::CalendarError::Kind::Api, 503, "down"});
      return google_events_;
    };
  }
  std::optional<std::string> poll() {
    PollerServices services{.feed = with_desktop_calendar(google_, &client_)};
    services.now = [this] { return mono_ += 301s; };
    auto scoped = scope();
    return poll_calendar_once(scoped, services, last_fetch_);
  }
  void add_desktop_event(std::string title, std::chrono::seconds start, std::chrono::seconds end) {
    const auto now = Clock::now();
    backend_->records.push_back({.title = std::move(title),
                                 .start = desktop_feed_test_local(now + start),
                                 .end = desktop_feed_test_local(now + end)});
  }

  std::shared_ptr<DesktopCalendarStandIn> backend_ = std::make_shared<DesktopCalendarStandIn>();
  calendar::SystemCalendarClient client_{backend_};
  CalendarFeed google_;
  std::vector<std::string> google_accounts_;
  std::vector<calendar::CalendarEvent> google_events_;
  bool google_failure_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  std::chrono::steady_clock::time_point mono_{};
};

TEST_F(DesktopFeedPollerTest, ARunningDesktopEventIsRecordedOnceWhileTheSwitchIsOn) {
  add_desktop_event("デスクトップ定例", -2min, 30min);
  EXPECT_EQ(poll(), "calendar not connected") << "switched off, the desktop calendar is not read";
  EXPECT_FALSE(recording());

  client_.set_enabled(true);
  EXPECT_EQ(poll(), std::nullopt);
  ASSERT_TRUE(recording());
  auto rows = meetings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "デスクトップ定例");
  EXPECT_TRUE(audio::started_automatically(rows[0].id)) << "an empty one is discarded after its stop";
  stop_recording();
  EXPECT_EQ(poll(), "already auto-started this event");
}

TEST_F(DesktopFeedPollerTest, TheUsersOwnStartIsNoAutomaticOne) {
  auto scoped = scope();
  auto id = audio::start_recording(scoped.recording, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_FALSE(audio::started_automatically(*id));
  stop_recording();
}

TEST_F(DesktopFeedPollerTest, AFailingGoogleCalendarLeavesTheDesktopEvents) {
  google_accounts_ = {"me@example.com"};
  google_failure_ = true;
  add_desktop_event("朝会", -1min, 15min);
  client_.set_enabled(true);
  EXPECT_EQ(poll(), std::nullopt);
  auto rows = meetings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "朝会");
}

TEST_F(DesktopFeedPollerTest, BothCalendarsFailingIsTheGoogleError) {
  google_accounts_ = {"me@example.com"};
  google_failure_ = true;
  backend_->failure = "desktop calendar did not answer within 3000 ms";
  client_.set_enabled(true);
  EXPECT_EQ(poll(), "calendar API: API error (503): down");
  EXPECT_FALSE(recording());
}

TEST(UpcomingWithDesktopCalendar, TheTraySeesBothCalendarsMergedOrNoneWhenNeitherIsConnected) {
  auto backend = std::make_shared<DesktopCalendarStandIn>();
  calendar::SystemCalendarClient client(backend);
  const auto now = Clock::from_time_t(Clock::to_time_t(Clock::now()));
  backend->records = {{.title = "設計会議", .start = desktop_feed_test_local(now + 2h), .end = desktop_feed_test_local(now + 3h)},
                      {.title = "顧客訪問", .start = desktop_feed_test_local(now + 1h), .end = desktop_feed_test_local(now + 2h)},
                      {.title = "来月の会議", .start = desktop_feed_test_local(now + 200h), .end = desktop_feed_test_local(now + 201h)}};
  std::optional<std::vector<calendar::CalendarEvent>> google_answer;
  std::optional<std::string> google_error;
  UpcomingEventsFetch google = [&](int) -> std::expected<std::optional<std::vector<calendar::CalendarEvent>>, std::string> {
    if (google_error) return std::unexpected(*google_error);
    return google_answer;
  };
  auto fetch = upcoming_with_desktop_calendar(google, &client, [now] { return now; });
  const auto titles = [&]() -> std::optional<std::vector<std::string>> {
    auto got = fetch(168);
    EXPECT_TRUE(got) << got.error();
    if (!got || !*got) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : **got) out.push_back(e.title);
    return out;
  };

  EXPECT_EQ(titles(), std::nullopt) << "neither calendar connected";
  client.set_enabled(true);
  EXPECT_EQ(titles(), (std::vector<std::string>{"顧客訪問", "設計会議"}));

  // Google's copy of the same meeting is kept once (Google answers in start order).
  google_answer = std::vector<calendar::CalendarEvent>{
      {.id = "g-2", .title = "全社会議", .start = util::to_rfc3339_seconds(now + 90min), .end = util::to_rfc3339_seconds(now + 2h)},
      {.id = "g-1", .title = "設計会議", .start = util::to_rfc3339_seconds(now + 2h), .end = util::to_rfc3339_seconds(now + 3h)}};
  EXPECT_EQ(titles(), (std::vector<std::string>{"顧客訪問", "全社会議", "設計会議"}));
  ASSERT_TRUE(fetch(168).value()->at(2).id == "g-1");

  // One calendar failing leaves the other's events; both failing is an error.
  google_error = "Lock error: x";
  EXPECT_EQ(titles(), (std::vector<std::string>{"顧客訪問", "設計会議"}));
  google_error.reset();
  backend->failure = "desktop calendar did not answer within 3000 ms";
  EXPECT_EQ(titles(), (std::vector<std::string>{"全社会議", "設計会議"}));
  google_answer.reset();
  EXPECT_EQ(fetch(168).error(), "desktop calendar did not answer within 3000 ms");
}

}  // namespace
}  // namespace quil::detection
