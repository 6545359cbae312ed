// Meeting detection in the real program: `quil --headless` on a private
// PulseAudio daemon with detection mode "auto_record". A small program
// named like the Zoom client holds a recording stream on the microphone;
// Quil starts recording by itself, and once that program ends it stops
// after the grace period and the meeting goes through the pipeline. And a
// calendar event the program recorded by itself is not recorded again by
// the next start while it is still on the calendar.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/store.hpp"
#include "calendar/cache.hpp"
#include "db/db.hpp"
#include "faults/quil_home.hpp"
#include "google/accounts.hpp"
#include "security/key_manager.hpp"
#include "support/bridge_events.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "util/time.hpp"

namespace quil::detection {
namespace {

using namespace std::chrono_literals;
using quil::testing::BridgeEvent;

class MeetingDetectionInTheProgram : public faults::RealProgramTest {
 protected:
  // The first event of that name, waiting up to limit.
  static std::optional<BridgeEvent> first(quil::testing::BridgeEvents& events, const std::string& name,
                                          std::chrono::seconds limit) {
    auto find = [&](const std::vector<BridgeEvent>& seen) -> std::optional<BridgeEvent> {
      for (const auto& e : seen) {
        if (e.name == name) return e;
      }
      return std::nullopt;
    };
    if (!events.wait([&](const auto& seen) { return find(seen).has_value(); }, limit)) return std::nullopt;
    return find(events.events());
  }
};

TEST_F(MeetingDetectionInTheProgram, AMeetingApplicationIsRecordedUntilItEnds) {
  if (IsSkipped()) return;
  // A poll every half second and a grace of two: the same rules, sooner.
  env_.push_back("QUIL_MEETING_MONITOR_POLL_MS=500");
  env_.push_back("QUIL_MEETING_MONITOR_GRACE_SEC=2");
  auto quil = faults::start_quil(env_);
  ASSERT_TRUE(quil.app);
  faults::call_ok(quil, "update_preference", {{"key", "meeting_detect_mode"}, {"value", "\"auto_record\""}});
  faults::call_ok(quil, "auto_record_silence_timeout_set", {{"value", -1}});
  quil::testing::BridgeEvents events(quil.url);
  ASSERT_TRUE(events.subscribed(5s));

  // "zoom": the audio tool under the client's name, recording from the microphone.
  const auto zoom = home_.home() / "zoom";
  std::filesystem::copy_file("/usr/bin/pacat", zoom);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = quil::testing::spawn_program(zoom, {"--record", std::string("--device=") + quil::testing::PulseDaemon::kMicSource},
                                          daemon_->env(), {.out = sink});
  ::close(sink);
  ASSERT_TRUE(pid) << pid.error();

  auto started = first(events, "recording://started", 20s);
  ASSERT_TRUE(started) << quil.app->output();
  const std::string id = started->payload.get<std::string>();
  auto meeting = faults::call_ok(quil, "get_meeting", {{"meetingId", id}});
  EXPECT_EQ(meeting["title"], "Zoom");
  EXPECT_EQ(meeting["status"], "recording");

  EXPECT_EQ(daemon_->run("paplay", {std::string("--device=") + quil::testing::PulseDaemon::kMicSink, speech_.string()}), 0);
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);

  auto pending = first(events, "auto-stop://pending", 20s);
  ASSERT_TRUE(pending) << quil.app->output();
  EXPECT_EQ(pending->payload["reason"]["kind"], "meeting_app_exit");
  ASSERT_TRUE(first(events, "pipeline://notes-ready", 60s)) << quil.app->output();
  EXPECT_TRUE(quil::testing::eventually([&] {
    meeting = faults::call_ok(quil, "get_meeting", {{"meetingId", id}});
    return meeting.value("status", "") == "ready";
  })) << meeting.dump();
  EXPECT_EQ(meeting["title"], faults::kStandInNotesTitle);
  EXPECT_GE(meeting["duration_sec"].get<int64_t>(), kSpokenSeconds - 2) << meeting.dump();
  // One recording: the program never started a second one for the same application.
  size_t starts = 0;
  for (const auto& e : events.events()) starts += e.name == "recording://started";
  EXPECT_EQ(starts, 1u);
}

// The program's calendar: a linked Google account (in the secrets file the
// program reads without a system secret store) whose calendar the program
// cannot reach, and the store's cache of today's events, which the
// auto-record poller reads.
class MeetingDetectionInTheProgramCalendar {
 public:
  static constexpr std::chrono::milliseconds kPoll{2000};
  static void link_google_account(const faults::QuilHome& home_) {
    quil::testing::ScopedEnv during;
    during.set("HOME", home_.home().string());
    auto store = std::make_shared<pal::FakeSecretStore>();
    store->set_available(false);
    const nlohmann::json account = {{"email", "me@example.com"},    {"access_token", "at-restart"},
                                    {"refresh_token", "rt-restart"}, {"client_id", "restart.apps.googleusercontent.com"},
                                    {"token_expiry", 4102444800},    {"error", nullptr},
                                    {"gmail_enabled", false},        {"picture_url", nullptr}};
    ASSERT_TRUE(security::KeyManager(store, std::make_shared<security::SecretCache>())
                    .set_key(google::kAccountsKey, nlohmann::json::array({account}).dump()));
  }
  // An event running from a minute ago for half an hour, cached now.
  static void put_running_event_on_calendar(const faults::QuilHome& home_, const std::string& id,
                                            const std::string& title) {
    auto conn = app::open_store(home_.data_dir());
    ASSERT_TRUE(conn) << conn.error().message();
    const auto now = std::chrono::system_clock::now();
    const calendar::CalendarEvent event{.id = id, .title = title, .start = util::to_rfc3339(now - std::chrono::minutes(1)),
                                        .end = util::to_rfc3339(now + std::chrono::minutes(30))};
    ASSERT_TRUE(calendar::upsert_event(*conn, "google", event, now));
  }
  static std::vector<std::string> env(std::vector<std::string> env) {
    // A poll every two seconds instead of twenty: the same rules, sooner.
    env.push_back(std::string("QUIL_CALENDAR_POLL_MS=") + std::to_string(kPoll.count()));
    // Google is not reachable: the cached events are all the program has.
    for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL"}) {
      env.push_back(std::string(name) + "=http://127.0.0.1:9");
    }
    return env;
  }
  static size_t starts(const quil::testing::BridgeEvents& events) {
    size_t n = 0;
    for (const auto& e : events.events()) n += e.name == "recording://started";
    return n;
  }
};

using Calendar = MeetingDetectionInTheProgramCalendar;

TEST_F(MeetingDetectionInTheProgram, ARestartWhileTheRecordedEventIsStillOnTheCalendarDoesNotRecordItAgain) {
  if (IsSkipped()) return;
  {
    auto first = faults::start_quil(Calendar::env(env_));
    ASSERT_TRUE(first.app);
    faults::call_ok(first, "update_preference", {{"key", "auto_record_calendar"}, {"value", "true"}});
    faults::call_ok(first, "auto_record_silence_timeout_set", {{"value", -1}});
    first.app->stop(SIGTERM);
  }
  Calendar::link_google_account(home_);
  Calendar::put_running_event_on_calendar(home_, "ev-standup", "定例");

  // The poller records the running event by itself; the program then quits
  // in the middle of it, as a log-out or a crash would end it.
  {
    auto quil = faults::start_quil(Calendar::env(env_));
    ASSERT_TRUE(quil.app);
    quil::testing::BridgeEvents events(quil.url);
    ASSERT_TRUE(events.subscribed(5s));
    auto started = first(events, "recording://started", 60s);
    ASSERT_TRUE(started) << quil.app->output();
    EXPECT_EQ(faults::call_ok(quil, "get_meeting", {{"meetingId", started->payload.get<std::string>()}})["title"],
              "定例");
    quil.app->stop(SIGTERM);
  }

  // Started again while the event still runs: several polls go by and the
  // microphone stays closed.
  auto again = faults::start_quil(Calendar::env(env_));
  ASSERT_TRUE(again.app);
  quil::testing::BridgeEvents events(again.url);
  ASSERT_TRUE(events.subscribed(5s));
  std::this_thread::sleep_for(4 * Calendar::kPoll + 1s);
  EXPECT_EQ(Calendar::starts(events), 0u) << again.app->output();
  // The poller is alive and reads the calendar: another event of the day,
  // put on it now, is recorded.
  Calendar::put_running_event_on_calendar(home_, "ev-other", "夕会");
  auto other = first(events, "recording://started", 60s);
  ASSERT_TRUE(other) << again.app->output();
  EXPECT_EQ(faults::call_ok(again, "get_meeting", {{"meetingId", other->payload.get<std::string>()}})["title"], "夕会");
  EXPECT_EQ(Calendar::starts(events), 1u);
  faults::call_ok(again, "stop_recording", nlohmann::json::object());
}

}  // namespace
}  // namespace quil::detection
