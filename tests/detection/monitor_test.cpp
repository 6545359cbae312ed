// The meeting application monitor on an injected clock and scan, over a
// real store and capture manager: the detection mode against the
// application's state (running, gone within the grace, gone longer), the
// calendar's part in the "ask" flow, the excluded list and browser titles.
#include <gtest/gtest.h>

#include "detection/preference_accessors.hpp"
#include "detection_fixture.hpp"

namespace quil::detection {
namespace {

using namespace std::chrono_literals;

class MonitorTest : public DetectionFixture {
 protected:
  MeetingMonitor make_monitor() {
    MonitorServices services;
    services.scan = [this] { return scan_; };
    services.windows = [this] { return windows_; };
    services.now = [this] { return now_; };
    services.own_pid = 4242;
    return MeetingMonitor(scope(), std::move(services));
  }
  // Polls once at the given time since the first poll.
  void poll_at(MeetingMonitor& monitor, std::chrono::seconds at) {
    now_ = std::chrono::steady_clock::time_point{} + 1h + at;
    monitor.poll();
  }

  DetectedMeetingApp scan_{DetectedMeetingApp::Kind::Native, "Zoom"};
  std::optional<std::vector<pal::TopWindow>> windows_ = std::vector<pal::TopWindow>{};
  std::chrono::steady_clock::time_point now_{};
};

struct ModeCase {
  std::string mode;
  bool confirm;  // asks the pages
  bool records;  // records by itself
};

class DetectionModes : public MonitorTest, public ::testing::WithParamInterface<ModeCase> {};

// Running: "ask" asks once, "auto_record" records once (row first, then
// "recording://started"), "off" does neither; a second poll adds nothing.
TEST_P(DetectionModes, ARunningMeetingApplication) {
  const ModeCase& c = GetParam();
  set_pref("meeting_detect_mode", "\"" + c.mode + "\"");
  auto monitor = make_monitor();
  poll_at(monitor, 0s);
  poll_at(monitor, 10s);

  EXPECT_EQ(events_named(kConfirmRequestedEvent),
            c.confirm ? std::vector<std::string>{R"({"app_name":"Zoom","reason":"no_calendar_event"})"}
                      : std::vector<std::string>{});
  EXPECT_EQ(recording(), c.records);
  auto rows = meetings();
  ASSERT_EQ(rows.size(), c.records ? 1u : 0u);
  if (c.records) {
    EXPECT_EQ(rows[0].title, "Zoom");
    EXPECT_EQ(rows[0].status, "recording");
    EXPECT_EQ(events_named("recording://started"), std::vector<std::string>{"\"" + rows[0].id + "\""});
    // Not the user's start: dropped after its stop should it capture nothing.
    EXPECT_TRUE(audio::started_automatically(rows[0].id));
  }
  EXPECT_EQ(monitor.state().current_app, "Zoom");
}

// Gone: the grace keeps the state for 29 s; the first poll past it asks
// for the automatic stop of the recording (whatever started it, in every
// mode) and forgets the application; one seen again within the grace
// starts nothing anew.
TEST_P(DetectionModes, AMeetingApplicationThatGoes) {
  const ModeCase& c = GetParam();
  set_pref("meeting_detect_mode", "\"" + c.mode + "\"");
  set_pref("auto_stop_countdown_sec", "3");
  auto monitor = make_monitor();
  poll_at(monitor, 0s);
  if (!c.records) {
    auto scoped = scope();
    ASSERT_TRUE(audio::start_recording(scoped.recording, std::nullopt));
  }
  const auto starts = events_named("recording://started").size();

  scan_ = DetectedMeetingApp::none();
  poll_at(monitor, 10s);  // first missed: grace begins
  poll_at(monitor, 20s);
  scan_ = {DetectedMeetingApp::Kind::Native, "Zoom"};
  poll_at(monitor, 25s);  // back within the grace
  EXPECT_EQ(events_named("recording://started").size(), starts);
  EXPECT_EQ(events_named(kConfirmRequestedEvent).size(), c.confirm ? 1u : 0u);

  scan_ = DetectedMeetingApp::none();
  poll_at(monitor, 30s);  // grace begins again
  poll_at(monitor, 59s);  // 29 s: still within
  EXPECT_TRUE(events_named("auto-stop://pending").empty());
  EXPECT_EQ(monitor.state().current_app, "Zoom");

  poll_at(monitor, 60s);  // 30 s: past the grace
  auto pending = events_named("auto-stop://pending");
  ASSERT_EQ(pending.size(), 1u);
  auto payload = nlohmann::json::parse(pending[0]);
  EXPECT_EQ(payload["reason"]["kind"], "meeting_app_exit");
  EXPECT_EQ(payload["countdown_sec"], 5);  // a stored 3 is raised to 5
  EXPECT_EQ(countdowns_.size(), 1u);
  EXPECT_EQ(monitor.state().current_app, std::nullopt);
  EXPECT_EQ(monitor.state().last_recorded_app, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Modes, DetectionModes,
                         ::testing::Values(ModeCase{"ask", true, false}, ModeCase{"auto_record", false, true},
                                           ModeCase{"off", false, false}, ModeCase{"anything else", true, false}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           for (char& ch : name) if (ch == ' ') ch = '_';
                           return name;
                         });

// "ask" with a calendar event running: the user's consent decides between
// asking and recording under the event's title and names; an opted-out
// event is never recorded and not asked about.
TEST_F(MonitorTest, AskFollowsTheCalendarEventRunningNow) {
  cache_event("ev-1", "週次定例", -5min, 25min,
              {{.email = "lead@example.com", .display_name = "Sales Lead"}, {.email = "ops@partner.example"}});
  {
    auto monitor = make_monitor();
    poll_at(monitor, 0s);
    EXPECT_EQ(events_named(kConfirmRequestedEvent),
              std::vector<std::string>{R"({"app_name":"Zoom","event_id":"ev-1","reason":"calendar_consent_pending"})"});
    EXPECT_FALSE(recording());
  }
  set_pref("auto_record_calendar", "true");
  {
    auto monitor = make_monitor();
    poll_at(monitor, 0s);
    ASSERT_TRUE(recording());
    auto rows = meetings();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "週次定例");
    EXPECT_EQ(rows[0].participants, "Sales Lead, ops");
    EXPECT_TRUE(event_already_recorded(&recorded_, "ev-1"));
    EXPECT_EQ(sender_.sent(), (std::vector<std::pair<std::string, std::string>>{
                                  {"自動録音を開始しました", "「週次定例」の録音を自動で開始しました。AI議事録を作成しています。"}}));
    EXPECT_EQ(events_named(kNotificationEvent).size(), 1u);
  }
  // The same event is not recorded twice, even after the recording stopped.
  stop_recording();
  for (const std::string mode : {"ask", "auto_record"}) {
    set_pref("meeting_detect_mode", "\"" + mode + "\"");
    auto monitor = make_monitor();
    poll_at(monitor, 0s);
    EXPECT_FALSE(recording()) << mode;
    EXPECT_EQ(monitor.state().last_recorded_app, "Zoom") << mode;
  }
}

// "Not this time" for an offered event holds across a restart: neither
// flow asks again or records it, whatever the consent says later.
TEST_F(MonitorTest, ADeclinedEventIsNotOfferedOrRecordedAfterARestart) {
  cache_event("ev-1", "週次定例", -5min, 25min);
  {
    auto monitor = make_monitor();
    poll_at(monitor, 0s);
    ASSERT_EQ(events_named(kConfirmRequestedEvent).size(), 1u);
  }
  mark_event_outcome(&recorded_, "ev-1", AutoRecordOutcome::Declined);
  set_pref("auto_record_calendar", "true");
  AutoRecordedEventsState after_restart(db_.get());
  for (const std::string mode : {"ask", "auto_record"}) {
    set_pref("meeting_detect_mode", "\"" + mode + "\"");
    MonitorServices services;
    services.scan = [this] { return scan_; };
    services.windows = [this] { return windows_; };
    auto scoped = scope();
    scoped.recorded = &after_restart;
    MeetingMonitor monitor(scoped, std::move(services));
    monitor.poll();
    EXPECT_FALSE(recording()) << mode;
    EXPECT_EQ(events_named(kConfirmRequestedEvent).size(), 1u) << mode;
  }
  EXPECT_TRUE(meetings().empty());
}

TEST_F(MonitorTest, AnOptedOutEventIsNeverRecordedByEitherFlow) {
  cache_event("ev-private", "人事面談", -5min, 25min);
  set_pref("auto_record_calendar", "true");
  {
    auto held = db_->lock();
    quil::testing::exec(**held, "INSERT INTO calendar_event_optout (event_id, reason, decided_at) VALUES ('ev-private', 'private', '1')");
  }
  for (const std::string mode : {"ask", "auto_record"}) {
    set_pref("meeting_detect_mode", "\"" + mode + "\"");
    auto monitor = make_monitor();
    poll_at(monitor, 0s);
    EXPECT_FALSE(recording()) << mode;
    EXPECT_TRUE(events_named(kConfirmRequestedEvent).empty()) << mode;
  }
  EXPECT_TRUE(meetings().empty());
}

// A start that cannot write its meeting row records nothing and tells the
// pages why.
TEST_F(MonitorTest, AStartWhoseRowCannotBeWrittenDoesNotRecord) {
  set_pref("meeting_detect_mode", "\"auto_record\"");
  {
    auto held = db_->lock();
    quil::testing::exec(**held, "CREATE TRIGGER no_meetings BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  auto monitor = make_monitor();
  poll_at(monitor, 0s);
  EXPECT_FALSE(recording());
  EXPECT_TRUE(events_named("recording://started").empty());
  auto failed = events_named(kStartFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Failed to insert meeting"), std::string::npos) << failed[0];
}

struct ExclusionCase {
  std::string excluded;
  DetectedMeetingApp scan;
  std::string title;  // of the browser's window
  bool asks;
};

class Exclusions : public MonitorTest, public ::testing::WithParamInterface<ExclusionCase> {};

// Exclusions compare exactly: the browser's name excludes all its meetings,
// a service's name only that service's.
TEST_P(Exclusions, AnExcludedNameIsNeverOffered) {
  const ExclusionCase& c = GetParam();
  {
    auto held = db_->lock();
    ASSERT_TRUE(detection::set_meeting_detect_excluded(**held, {c.excluded}));
  }
  scan_ = c.scan;
  windows_ = std::vector<pal::TopWindow>{{c.title, "Google-chrome", 700}};
  auto monitor = make_monitor();
  poll_at(monitor, 0s);
  EXPECT_EQ(events_named(kConfirmRequestedEvent).size(), c.asks ? 1u : 0u);
}

const DetectedMeetingApp kChrome{DetectedMeetingApp::Kind::Browser, "Chrome"};

INSTANTIATE_TEST_SUITE_P(
    Names, Exclusions,
    ::testing::Values(ExclusionCase{"Zoom", {DetectedMeetingApp::Kind::Native, "Zoom"}, "", false},
                      ExclusionCase{"zoom", {DetectedMeetingApp::Kind::Native, "Zoom"}, "", true},
                      ExclusionCase{"Chrome", kChrome, "Meet - abc-defg-hij - Google Chrome", false},
                      ExclusionCase{"Google Meet", kChrome, "Meet - abc-defg-hij - Google Chrome", false},
                      ExclusionCase{"Google Meet", kChrome, "Zoom Meeting - Google Chrome", true},
                      ExclusionCase{"Webex", kChrome, "Inbox - Google Chrome", false}));

// A browser's meeting is its window's title; while the same browser stays
// in a meeting a changed title is no new meeting. Without X11 the browser
// part answers none.
TEST_F(MonitorTest, BrowserMeetingsComeFromWindowTitles) {
  scan_ = kChrome;
  windows_ = std::vector<pal::TopWindow>{{"Meet - abc-defg-hij - Google Chrome", "Google-chrome", 700}};
  auto monitor = make_monitor();
  poll_at(monitor, 0s);
  EXPECT_EQ(events_named(kConfirmRequestedEvent),
            std::vector<std::string>{R"({"app_name":"Google Meet","reason":"no_calendar_event"})"});
  windows_ = std::vector<pal::TopWindow>{{"Zoom Meeting - Google Chrome", "Google-chrome", 700}};
  poll_at(monitor, 10s);
  EXPECT_EQ(monitor.state().current_app, "Google Meet");
  EXPECT_EQ(events_named(kConfirmRequestedEvent).size(), 1u);

  windows_ = std::nullopt;
  poll_at(monitor, 20s);
  EXPECT_TRUE(monitor.state().gone_since.has_value());
}

}  // namespace
}  // namespace quil::detection

namespace quil::detection {
namespace {

// The window the screen recorder records: the application's window class
// and the label it shows, from a fresh scan.
TEST(MeetingCaptureTarget, NamesTheMeetingsWindow) {
  struct Case {
    DetectedMeetingApp scan;
    std::string title;
    int mic;
    std::optional<std::pair<std::string, std::string>> target;
  };
  const DetectedMeetingApp chrome{DetectedMeetingApp::Kind::Browser, "Chrome"};
  for (const Case& c : {Case{{DetectedMeetingApp::Kind::Native, "Zoom"}, "", 0, std::pair{"zoom", "Zoom ウィンドウ"}},
                        Case{chrome, "Meet - abc-defg-hij - Google Chrome", 0, std::pair{"Google-chrome", "Google Meet（Chrome）"}},
                        Case{chrome, "Inbox - Google Chrome", 1, std::pair{"Google-chrome", "Web会議（Chrome）"}},
                        Case{chrome, "Inbox - Google Chrome", 0, std::nullopt},
                        Case{DetectedMeetingApp::none(), "", 1, std::nullopt}}) {
    MonitorServices services;
    services.scan = [&] { return c.scan; };
    services.windows = [&] { return std::vector<pal::TopWindow>{{c.title, "Google-chrome", 700}}; };
    auto target = meeting_capture_target(services, [&] { return c.mic; });
    std::optional<std::pair<std::string, std::string>> got;
    if (target) got = std::pair{target->bundle_id, target->label};
    EXPECT_EQ(got, c.target) << c.scan.name << " " << c.title;
  }
}

}  // namespace
}  // namespace quil::detection
