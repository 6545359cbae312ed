// The auto-stop watchdog tick by tick: a real capture over the fake audio
// system and a real store; the test runs each 30-second tick itself and
// moves the capture's clock where four hours must pass.
#include "audio/auto_stop_watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audit/audit.hpp"
#include "support/pal/fake_audio.hpp"
#include "preferences/preferences.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_events.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The steady clock moved on by what the test adds; sleeps are real.
class ShiftedClock : public CaptureClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now() + shift_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void shift(std::chrono::seconds by) { shift_.store(shift_.load() + by); }

 private:
  std::atomic<std::chrono::seconds> shift_{0s};
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_.set_default_input(testing::test_microphone());
    db_ = testing::recording_store(dir_.path());
    ASSERT_NE(db_, nullptr);
    // These recordings take the computer's sound too.
    set_pref("system_audio_enabled", "true");
    hooks_.spawn = [](RecordingHooks::Task task) { task(); };
    hooks_.after = [this](std::chrono::seconds delay, RecordingHooks::Task task) {
      std::lock_guard lock(mutex_);
      (delay == kWatchdogTick ? ticks_ : countdowns_).push_back(std::move(task));
    };
    hooks_.mic_in_use = [this] { return mic_in_use_.load(); };
  }
  void TearDown() override {
    stop_talking();
    ticks_.clear();  // a watchdog still waiting ends with its tick
    EXPECT_FALSE(watchdog_running());
  }

  RecordingScope scope() { return {capture_, db_.get(), &orchestrator_, events_, hooks_, &auto_stop_}; }
  void set_pref(std::string_view key, std::string_view value) {
    auto held = db_->lock();
    ASSERT_TRUE(preferences::update_single_preference(**held, key, value).has_value()) << key;
  }

  // Both the microphone and the computer's sound hear level from now on,
  // in 5 ms buffers, until stop_talking.
  void talk(int16_t level) {
    stop_talking();
    talking_ = true;
    talker_ = std::thread([this, level] {
      const std::vector<int16_t> buffer(80, level);
      while (talking_) {
        audio_.deliver_i16(buffer);
        audio_.deliver_monitor(buffer);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void stop_talking() {
    talking_ = false;
    if (talker_.joinable()) talker_.join();
  }

  // Starts a recording that hears level and its watchdog.
  std::string start(int16_t level) {
    auto s = scope();
    auto id = start_recording(s, std::nullopt);
    EXPECT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(eventually([&] { return audio_.input_started() && audio_.monitor_started(); }));
    talk(level);
    EXPECT_TRUE(eventually([&] { return (*capture_.lock())->recent_audio_is_silent(30) == (level == 0); }));
    EXPECT_TRUE(start_watchdog(s, *id));
    return *id;
  }
  void stop() {
    stop_talking();
    auto s = scope();
    ASSERT_TRUE(stop_recording(s).has_value());
  }
  // Runs the watchdog's waiting tick; false when none waited.
  bool tick() {
    RecordingHooks::Task task;
    {
      std::lock_guard lock(mutex_);
      if (ticks_.empty()) return false;
      task = std::move(ticks_.front());
      ticks_.erase(ticks_.begin());
    }
    task();
    return true;
  }
  // The events since the last call, as "name" or "name reason-kind:seconds".
  std::vector<std::string> new_events() {
    std::vector<std::string> out;
    const auto all = events_.events();
    for (size_t i = seen_; i < all.size(); ++i) {
      const std::string name = all[i].substr(0, all[i].find(' '));
      if (name == "auto-stop://pending") {
        const auto reason = nlohmann::json::parse(all[i].substr(name.size() + 1))["reason"];
        out.push_back(name + " " + reason["kind"].get<std::string>() +
                      (reason.contains("data") && reason["data"].contains("seconds")
                           ? ":" + reason["data"]["seconds"].dump()
                           : ""));
      } else {
        out.push_back(name);
      }
    }
    seen_ = all.size();
    return out;
  }
  std::string capture_kind() { return get_capture_state(capture_)->to_json()["state"]; }
  void put_orchestrator_in(std::initializer_list<float> levels) {
    auto held = orchestrator_.lock();
    for (float level : levels) {
      const std::vector<float> floats(160, level);
      const std::vector<int16_t> ints(160, static_cast<int16_t>(level * 32767));
      (*held)->feed_samples(floats, ints);
    }
  }
  VadState orchestrator_state() { return (*orchestrator_.lock())->state(); }

  testing::TempDir dir_;
  pal::FakeAudioSystem audio_;
  ShiftedClock clock_;
  SystemAudioCapturer capturer_{audio_};
  CaptureManagerState capture_{dir_.path() / "recordings", CaptureServices{audio_, capturer_, clock_}};
  VadOrchestratorState orchestrator_{60, EventChannel::Sender{}};
  std::unique_ptr<db::DbState> db_;
  testing::RecordedEvents events_;
  RecordingHooks hooks_;
  AutoStopState auto_stop_;
  std::mutex mutex_;
  std::vector<RecordingHooks::Task> ticks_, countdowns_;
  std::atomic<int32_t> mic_in_use_{-1};
  std::atomic<bool> talking_{false};
  std::thread talker_;
  size_t seen_ = 0;
};

constexpr int16_t kQuiet = 0;
constexpr int16_t kLoud = 3000;

// What each tick asks for, from the other process's use of the microphone
// and the level both tracks hear.
TEST_F(WatchdogTest, RequestsAStopWhenTheMeetingAppLetsGoOfTheMicOrTheRoomStaysQuiet) {
  struct Case {
    std::string name;
    int16_t level;
    std::vector<int32_t> mic_in_use;        // the probe's answer at each tick
    std::vector<std::string> pending_at;    // the tick's new events, "" for none
    std::vector<std::pair<std::string, std::string>> prefs = {};
  };
  const std::string released = "auto-stop://pending meeting_mic_released";
  const std::vector<Case> cases = {
      {"used, then let go", kLoud, {1, 1, 0, 0}, {"", "", released, ""}},
      {"never used", kLoud, {0, 0, 0}, {"", "", ""}},
      {"an unknown answer keeps what was seen", kLoud, {1, -1, 0}, {"", "", released}},
      {"let go, but the user keeps such meetings going", kLoud, {1, 0}, {"", ""},
       {{"auto_stop_on_meeting_app_exit", "false"}}},
      {"six quiet ticks", kQuiet, {-1, -1, -1, -1, -1, -1}, {"", "", "", "", "", "auto-stop://pending silence:180"}},
      {"five quiet ticks", kQuiet, {-1, -1, -1, -1, -1}, {"", "", "", "", ""}},
      {"quiet, but the user keeps quiet meetings going", kQuiet, {-1, -1, -1, -1, -1, -1}, {"", "", "", "", "", ""},
       {{"auto_stop_on_silence", "false"}}},
  };
  for (const auto& c : cases) {
    set_pref("auto_stop_on_meeting_app_exit", "true");
    set_pref("auto_stop_on_silence", "true");
    for (const auto& [key, value] : c.prefs) set_pref(key, value);
    start(c.level);
    new_events();
    for (size_t i = 0; i < c.mic_in_use.size(); ++i) {
      mic_in_use_ = c.mic_in_use[i];
      ASSERT_TRUE(tick()) << c.name << " tick " << i + 1;
      const auto events = new_events();
      EXPECT_EQ(events, c.pending_at[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{c.pending_at[i]})
          << c.name << " tick " << i + 1;
    }
    EXPECT_EQ(capture_kind(), "Recording") << c.name;  // a request only asks
    stop();
    ASSERT_TRUE(tick());
    EXPECT_FALSE(watchdog_running()) << c.name;
    EXPECT_TRUE(ticks_.empty()) << c.name;
    countdowns_.clear();
  }
}

TEST_F(WatchdogTest, ALostMicrophoneOrFourHoursStopAtOnceWithoutACountdown) {
  struct Case {
    std::string name;
    std::function<void()> happen;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"microphone lost",
       [this] {
         stop_talking();  // no buffer arrives any more: the stream stalls, and a minute later is given up
         ASSERT_TRUE(eventually([&] {
           clock_.shift(5s);
           return (*capture_.lock())->mic_lost();
         }, 20s));
       },
       {"recording://mic-lost", "recording://stopped"}},
      {"four hours", [this] { clock_.shift(std::chrono::seconds(kRecordingHardLimitSec)); },
       {"auto-stop://max-duration-forced", "recording://stopped"}},
  };
  for (const auto& c : cases) {
    start(kLoud);
    mic_in_use_ = 1;
    ASSERT_TRUE(tick());
    new_events();
    c.happen();
    mic_in_use_ = 0;  // would ask for a stop, were the recording not stopped first
    ASSERT_TRUE(tick());
    EXPECT_EQ(new_events(), c.events) << c.name;
    EXPECT_EQ(capture_kind(), "Idle") << c.name;
    EXPECT_FALSE((*auto_stop_.lock())->has_value()) << c.name;
    EXPECT_TRUE(countdowns_.empty()) << c.name;
    ASSERT_TRUE(tick());  // finds no recording and ends
    EXPECT_FALSE(watchdog_running()) << c.name;
    EXPECT_FALSE(tick()) << c.name;
    stop_talking();
  }
}

TEST_F(WatchdogTest, TheVoiceCountdownIsConfirmedByQuietTracksOrCancelledWhileTheOtherSideTalks) {
  struct Case {
    std::string name;
    int16_t level;
    std::string timeout;
    std::vector<std::string> events;
    VadState after;
  };
  const std::vector<Case> cases = {
      {"quiet", kQuiet, "120", {"auto-stop://pending silence:120"}, VadState::SilenceCountdown},
      {"quiet, timeout off", kQuiet, "-1", {}, VadState::SilenceCountdown},
      {"the other side talks", kLoud, "120", {}, VadState::Recording},
  };
  for (const auto& c : cases) {
    set_pref("auto_record_silence_timeout_sec", c.timeout);
    start(c.level);
    (*orchestrator_.lock())->arm();
    put_orchestrator_in({0.1f, 0.001f});
    ASSERT_EQ(orchestrator_state(), VadState::SilenceCountdown);
    new_events();
    testing::LogCapture log("quil::audio::auto_stop");
    ASSERT_TRUE(tick());
    EXPECT_EQ(new_events(), c.events) << c.name;
    EXPECT_EQ(orchestrator_state(), c.after) << c.name;
    EXPECT_EQ(log.has("info auto_stop: mic VAD silent but system audio active (remote talking) — suppressing "
                      "premature stop"),
              c.level == kLoud)
        << c.name;
    stop();
    ASSERT_TRUE(tick());
    countdowns_.clear();
  }
}

TEST_F(WatchdogTest, AVoiceCountdownIsTestedOnceUntilTheOrchestratorLeavesIt) {
  set_pref("auto_record_silence_timeout_sec", "-1");  // every test ends in a declined request, which logs
  start(kQuiet);
  (*orchestrator_.lock())->arm();
  testing::LogCapture log("quil::audio::recording");
  auto declined = [&] {
    return std::ranges::count(log.lines(), std::string("debug auto_stop: trigger silence disabled in user prefs"));
  };
  put_orchestrator_in({0.1f, 0.001f});
  ASSERT_TRUE(tick());
  EXPECT_EQ(declined(), 1);
  ASSERT_TRUE(tick());  // still counting down: not tested again
  EXPECT_EQ(declined(), 1);
  put_orchestrator_in({0.1f});  // speech: back to Recording, seen by the next tick
  ASSERT_TRUE(tick());
  put_orchestrator_in({0.001f});
  ASSERT_TRUE(tick());
  EXPECT_EQ(declined(), 2);
  stop();
  ASSERT_TRUE(tick());
}

TEST_F(WatchdogTest, OneWatchdogAtATimeFollowsEachNewRecording) {
  auto s = scope();
  EXPECT_TRUE(start_watchdog(s, "none"));  // nothing records: the first tick ends it
  ASSERT_TRUE(tick());
  EXPECT_FALSE(watchdog_running());
  EXPECT_FALSE(tick());

  testing::LogCapture log("quil::audio::auto_stop");
  const std::string first = start(kLoud);
  EXPECT_FALSE(start_watchdog(s, "again"));
  EXPECT_TRUE(log.has("debug auto_stop: a watchdog is already running — not spawning a duplicate (meeting_id=again)"));
  EXPECT_EQ(ticks_.size(), 1u);
  mic_in_use_ = 1;
  ASSERT_TRUE(tick());
  // A new recording between two ticks: what was seen of the last one is forgotten.
  stop_talking();
  ASSERT_TRUE(stop_recording(s).has_value());
  ASSERT_TRUE(start_recording(s, std::nullopt).has_value());
  talk(kLoud);
  mic_in_use_ = 0;
  new_events();
  ASSERT_TRUE(tick());
  EXPECT_TRUE(new_events().empty());
  EXPECT_TRUE(log.has("debug auto_stop: watchdog now watching a new recording — resetting per-recording state"));
  stop_talking();
  ASSERT_TRUE(stop_recording(s).has_value());
  ASSERT_TRUE(tick());
  EXPECT_TRUE(log.has("info auto_stop: watchdog exiting — meeting_id=" + first));
}

TEST_F(WatchdogTest, AWatchdogWhoseTickIsDroppedLetsAnotherStart) {
  auto s = scope();
  ASSERT_TRUE(start_watchdog(s, "dropped"));
  ticks_.clear();  // the application quit while it waited
  EXPECT_FALSE(watchdog_running());
  EXPECT_TRUE(start_watchdog(s, "next"));
  ASSERT_TRUE(tick());
}

}  // namespace
}  // namespace quil::audio
