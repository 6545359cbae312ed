// The calendar auto-record poller against cached events: which event a
// poll picks, the consent and mode gates, opted-out and already-recorded
// events, the refetch pause, and starts racing manual starts.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "calendar/optout.hpp"
#include "detection/calendar_autorecord.hpp"
#include "detection_fixture.hpp"
#include "google/accounts.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "support/scoped_env.hpp"
#include "util/time.hpp"

namespace quil::detection {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

calendar::CalendarEvent timed(std::string id, Clock::time_point start, Clock::time_point end) {
  return {.id = std::move(id), .title = "会議", .start = util::to_rfc3339(start), .end = util::to_rfc3339(end)};
}

TEST(PickAutorecordEvent, RunningEventsAndWithVoiceArmingThoseAboutToStart) {
  const Clock::time_point ten = util::parse_rfc3339("2026-12-17T10:00:00+00:00").value();
  const auto at = [&](std::chrono::seconds offset) { return ten + offset; };
  const std::vector<calendar::CalendarEvent> events = {
      timed("meeting", at(0s), at(60min)),
      {.id = "broken", .title = "x", .start = "tomorrow", .end = "later"},
  };
  struct Case {
    Clock::time_point now;
    bool vad;
    std::optional<std::string> picked;
  };
  for (const Case& c : {Case{at(0s), false, "meeting"}, Case{at(60min), false, "meeting"},
                        Case{at(60min + 1s), false, std::nullopt}, Case{at(-1s), false, std::nullopt},
                        Case{at(-600s), true, "meeting"}, Case{at(-601s), true, std::nullopt}}) {
    auto picked = pick_autorecord_event(events, {}, c.now, c.vad);
    EXPECT_EQ(picked ? std::optional(picked->id) : std::nullopt, c.picked) << util::to_rfc3339(c.now) << " vad=" << c.vad;
  }
  // The nearest start wins; a running one 120 s away beats one 180 s ahead.
  const std::vector<calendar::CalendarEvent> two = {timed("later", at(3min), at(60min)),
                                                    timed("running", at(-2min), at(30min))};
  EXPECT_EQ(pick_autorecord_event(two, {}, at(0s), true)->id, "running");
  // Equal distances keep the list's order.
  const std::vector<calendar::CalendarEvent> tie = {timed("first", at(-1min), at(30min)),
                                                    timed("second", at(1min), at(30min))};
  EXPECT_EQ(pick_autorecord_event(tie, {}, at(0s), true)->id, "first");
  EXPECT_EQ(pick_autorecord_event(tie, {"first"}, at(0s), true)->id, "second");
  EXPECT_EQ(pick_autorecord_event(events, {"meeting"}, at(1s), false), std::nullopt);
}

TEST(ExternalAttendees, OutsideTheAccountsDomains) {
  const std::vector<std::string> accounts = {"me@Example.com"};
  auto own = own_domains_from_accounts(accounts);
  EXPECT_EQ(own, std::set<std::string>{"example.com"});
  EXPECT_EQ(external_attendees("a@example.com, b@EXAMPLE.com", own), std::vector<std::string>{});
  EXPECT_EQ(external_attendees("a@example.com, c@partner.jp , nobody", own), std::vector<std::string>{"c@partner.jp"});
  EXPECT_EQ(external_attendees("a@example.com", {}), std::vector<std::string>{"a@example.com"});
}

class PollerTest : public DetectionFixture {
 protected:
  PollerTest() {
    set_pref("auto_record_calendar", "true");
    services_.feed.accounts = [] { return std::vector<std::string>{"me@example.com"}; };
    services_.feed.fetch_today = [this]() -> calendar::CalendarResult<std::vector<calendar::CalendarEvent>> {
      ++fetches_;
      return std::unexpected(calendar::CalendarError{calendar::CalendarError::Kind::Api, 503, "unavailable"});
    };
    services_.now = [this] { return mono_; };
  }
  std::optional<std::string> poll() {
    auto scoped = scope();
    return poll_calendar_once(scoped, services_, last_fetch_);
  }

  PollerServices services_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  std::chrono::steady_clock::time_point mono_{};
  int fetches_ = 0;
};

TEST_F(PollerTest, StartsTheRunningEventOnceWithItsTitleAndAttendees) {
  cache_event("ev-1", "  顧客レビュー ", -1min, 30min,
              {{.email = "Lead@Example.com", .display_name = "Sales Lead"}, {.email = "ops@partner.jp"}});
  EXPECT_EQ(poll(), std::nullopt);
  ASSERT_TRUE(recording());
  auto rows = meetings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "顧客レビュー");
  EXPECT_EQ(rows[0].participants, "Sales Lead, ops");
  {
    auto held = db_->lock();
    EXPECT_EQ(quil::testing::scalar(**held, "SELECT attendee_emails || '|' || organizer FROM meetings"),
              "lead@example.com,ops@partner.jp|");
  }
  EXPECT_EQ(events_named("recording://started"), std::vector<std::string>{"\"" + rows[0].id + "\""});
  // An attendee outside the account's domain: the notification says so.
  ASSERT_EQ(sender_.sent().size(), 1u);
  EXPECT_EQ(sender_.sent()[0].second,
            "「顧客レビュー」の録音を自動で開始しました。AI議事録を作成しています。 社外の参加者が含まれています。");
  // Clicking it opens the meeting.
  ASSERT_TRUE(sender_.click(0));
  EXPECT_EQ(opened_, std::vector<std::string>{"meeting:" + rows[0].id});

  EXPECT_EQ(poll(), "not idle");
  stop_recording();
  EXPECT_EQ(poll(), "already auto-started this event");
}

// The feed the program polls with: the linked Google accounts, read from
// the secret store as start-up leaves it. Colleagues on the accounts'
// domains are not outside participants; anyone else is.
TEST_F(PollerTest, TheProgramsFeedCountsTheLinkedAccountsDomainsAsOwn) {
  quil::testing::ScopedEnv env;
  env.set("HOME", dir_.path().string());
  const security::KeyManager keys(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>());
  auto linked = google::GoogleCalendarClient::load(keys);
  for (const char* email : {"me@Example.com", "me@corp.example.jp"}) {
    linked.upsert_account({.email = email, .access_token = "at", .refresh_token = "rt", .token_expiry = 4'000'000'000});
  }
  google::GoogleCalendarClient::set_process_defaults(keys, {});
  services_.feed = google_calendar_feed(db_.get());
  EXPECT_EQ(services_.feed.accounts(), (std::vector<std::string>{"me@Example.com", "me@corp.example.jp"}));

  cache_event("ev-own", "社内定例", -1min, 30min, {{.email = "lead@example.com"}, {.email = "Ops@Corp.Example.JP"}});
  EXPECT_EQ(poll(), std::nullopt);
  cache_event("ev-guest", "顧客定例", -30s, 30min, {{.email = "lead@example.com"}, {.email = "buyer@client.example"}});
  stop_recording();
  EXPECT_EQ(poll(), std::nullopt);
  ASSERT_EQ(sender_.sent().size(), 2u);
  EXPECT_EQ(sender_.sent()[0].second, "「社内定例」の録音を自動で開始しました。AI議事録を作成しています。");
  EXPECT_EQ(sender_.sent()[1].second,
            "「顧客定例」の録音を自動で開始しました。AI議事録を作成しています。 社外の参加者が含まれています。");

  // Unlinked: not connected, whatever the cache holds.
  google::GoogleCalendarClient::set_process_defaults(
      security::KeyManager(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>()), {});
  EXPECT_EQ(services_.feed.accounts(), std::vector<std::string>{});
  EXPECT_EQ(poll(), "calendar not connected");
}

struct GateCase {
  std::string key;
  std::string value;
  std::string skipped;
};

TEST_F(PollerTest, NothingStartsWithoutConsentOrWithDetectionOff) {
  cache_event("ev-1", "定例", -1min, 30min);
  for (const GateCase& c : {GateCase{"auto_record_calendar", "false", "calendar auto-record consent not granted"},
                            GateCase{"meeting_detect_mode", "\"off\"", "detect mode off"}}) {
    set_pref("auto_record_calendar", "true");
    set_pref("meeting_detect_mode", "\"ask\"");
    set_pref(c.key, c.value);
    EXPECT_EQ(poll(), c.skipped);
  }
  services_.feed.accounts = [] { return std::vector<std::string>{}; };
  set_pref("meeting_detect_mode", "\"ask\"");
  set_pref("auto_record_calendar", "true");
  EXPECT_EQ(poll(), "calendar not connected");
  EXPECT_FALSE(recording());
}

TEST_F(PollerTest, AnOptedOutEventIsNeverStarted) {
  cache_event("ev-private", "人事面談", -1min, 30min);
  {
    auto held = db_->lock();
    quil::testing::exec(**held, "INSERT INTO calendar_event_optout (event_id, reason, decided_at) VALUES ('ev-private', NULL, '1')");
  }
  EXPECT_EQ(poll(), "no active event");
  EXPECT_FALSE(recording());
}

TEST_F(PollerTest, AManualRecordingMarksTheRunningEvent) {
  cache_event("ev-1", "定例", -1min, 30min);
  cache_event("ev-later", "夕会", 3h, 4h);
  {
    auto scoped = scope();
    ASSERT_TRUE(audio::start_recording(scoped.recording, std::nullopt));
  }
  mark_active_event_if_any(db_.get(), &recorded_);  // the recording-start listener's part
  EXPECT_TRUE(event_already_recorded(&recorded_, "ev-1"));
  EXPECT_FALSE(event_already_recorded(&recorded_, "ev-later"));
  stop_recording();
  EXPECT_EQ(poll(), "already auto-started this event");
}

// The program started again on the same store file while the event is
// still on the calendar: a fresh connection, capture manager, recorded set
// and poller, as start-up builds them.
struct RestartedProgram {
  explicit RestartedProgram(const std::filesystem::path& dir)
      : db(quil::testing::recording_store(dir)),
        capture(dir / "recordings", audio::CaptureServices{audio, capturer}),
        recorded(db.get()) {
    audio.set_default_input(quil::testing::test_microphone());
    auto held = db->lock();
    EXPECT_TRUE(held && create_autorecord_events_table(**held));
  }
  std::optional<std::string> poll(PollerServices& services) {
    DetectionScope scope{audio::RecordingScope{capture, db.get(), nullptr, events, hooks, nullptr}, &recorded, nullptr,
                         nullptr};
    std::optional<std::chrono::steady_clock::time_point> last_fetch;
    return poll_calendar_once(scope, services, last_fetch);
  }
  bool recording() {
    auto held = capture.lock();
    return held && (*held)->state().kind == audio::CaptureState::Kind::Recording;
  }

  std::unique_ptr<db::DbState> db;
  pal::FakeAudioSystem audio;
  audio::SystemAudioCapturer capturer{audio};
  audio::CaptureManagerState capture;
  quil::testing::RecordedEvents events;
  audio::RecordingHooks hooks;
  AutoRecordedEventsState recorded;
};

TEST_F(PollerTest, ARestartWhileTheEventIsStillOnTheCalendarDoesNotRecordItAgain) {
  struct Case {
    std::string name;
    bool stopped_by_user;  // else the program quit while it recorded
    std::chrono::seconds started;  // each later one nearer now, so it is the one picked
  };
  for (const Case& c : {Case{"quit while recording", false, -2min}, Case{"stopped by the user", true, -1min}}) {
    cache_event("ev-" + std::to_string(c.stopped_by_user), "定例", c.started, 30min);
    ASSERT_EQ(poll(), std::nullopt) << c.name;
    ASSERT_TRUE(recording());
    if (c.stopped_by_user) stop_recording();
    {
      RestartedProgram again(dir_.path());
      EXPECT_EQ(again.poll(services_), "already auto-started this event") << c.name;
      EXPECT_FALSE(again.recording()) << c.name;
    }
    if (!c.stopped_by_user) stop_recording();
  }
  // Another event of the same day is still recorded after the restart.
  cache_event("ev-other", "夕会", -20s, 30min);
  RestartedProgram again(dir_.path());
  EXPECT_EQ(again.poll(services_), std::nullopt);
  EXPECT_TRUE(again.recording());
}

TEST(AutoRecordedEventsTable, KeepsTheLaterOutcomeAndDropsMonthOldRows) {
  quil::testing::TempDir dir;
  auto db = quil::testing::recording_store(dir.path());
  ASSERT_TRUE(db);
  {
    auto held = db->lock();
    ASSERT_TRUE(create_autorecord_events_table(**held));
  }
  AutoRecordedEventsState state(db.get());
  mark_event_outcome(&state, "ev-1", AutoRecordOutcome::Declined);
  mark_event_recorded(&state, "ev-1");
  mark_event_outcome(&state, "ev-old", AutoRecordOutcome::Declined);
  auto held = db->lock();
  EXPECT_EQ(quil::testing::scalar(**held, "SELECT group_concat(outcome) FROM calendar_autorecord_events WHERE event_id = 'ev-1'"),
            "recorded");
  // Opening the table at start keeps yesterday's rows and drops those a
  // month and a day old.
  ASSERT_TRUE(create_autorecord_events_table(**held, Clock::now() + std::chrono::days(1)));
  EXPECT_EQ(quil::testing::scalar(**held, "SELECT COUNT(*) FROM calendar_autorecord_events"), "2");
  ASSERT_TRUE(create_autorecord_events_table(**held, Clock::now() + std::chrono::days(kAutoRecordedKeepDays + 1)));
  EXPECT_EQ(quil::testing::scalar(**held, "SELECT COUNT(*) FROM calendar_autorecord_events"), "0");
}

TEST_F(PollerTest, AnEmptyCacheIsRefetchedAtMostEveryFiveMinutes) {
  EXPECT_EQ(poll(), "calendar API: API error (503): unavailable");
  mono_ += 299s;
  EXPECT_EQ(poll(), "recently fetched, cache empty");
  mono_ += 1s;
  EXPECT_EQ(poll(), "calendar API: API error (503): unavailable");
  EXPECT_EQ(fetches_, 2);
  // Fetched events are cached and started.
  services_.feed.fetch_today = []() -> calendar::CalendarResult<std::vector<calendar::CalendarEvent>> {
    return std::vector<calendar::CalendarEvent>{timed("ev-f", Clock::now() - 1min, Clock::now() + 1h)};
  };
  mono_ += 300s;
  EXPECT_EQ(poll(), std::nullopt);
  EXPECT_TRUE(recording());
}

// Manual starts, the monitor's start and the poller's start at the same
// instant, again and again: never two recordings, never a second row, and
// no deadlock (each takes the capture lock, then the store's).
TEST_F(PollerTest, StartsRacingEachOtherMakeOneRecording) {
  set_pref("meeting_detect_mode", "\"auto_record\"");
  for (int round = 0; round < 8; ++round) {
    cache_event("ev-" + std::to_string(round), "定例", -1min, 30min);
    std::barrier together(3);
    std::atomic<int> started{0};
    auto manual = std::thread([&] {
      together.arrive_and_wait();
      auto scoped = scope();
      if (audio::start_recording(scoped.recording, std::nullopt)) ++started;
    });
    auto monitor = std::thread([&] {
      MonitorServices services;
      services.scan = [] { return DetectedMeetingApp{DetectedMeetingApp::Kind::Native, "Webex"}; };
      MeetingMonitor watcher(scope(), std::move(services));
      together.arrive_and_wait();
      watcher.poll();
    });
    together.arrive_and_wait();
    auto skipped = poll();
    manual.join();
    monitor.join();
    EXPECT_TRUE(recording());
    const auto rows = meetings();
    const auto live = std::count_if(rows.begin(), rows.end(), [](const meetings::Meeting& m) { return m.status == "recording"; });
    EXPECT_EQ(live, 1) << "round " << round;
    EXPECT_LE(started.load(), 1);
    if (skipped) {
      EXPECT_TRUE(*skipped == "not idle" || *skipped == "not idle (race)" || skipped->starts_with("already")) << *skipped;
    }
    stop_recording();
  }
  // Losing the race is no failure to show the user.
  EXPECT_TRUE(events_named(kStartFailedEvent).empty());
}

}  // namespace
}  // namespace quil::detection
