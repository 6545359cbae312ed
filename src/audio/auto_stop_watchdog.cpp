#include "audio/auto_stop_watchdog.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "command/events.hpp"
#include "util/log.hpp"

namespace quil::audio {
namespace {

std::shared_ptr<spdlog::logger> watchdog_log() { return util::logger("quil::audio::auto_stop"); }

std::atomic<bool> g_watchdog_running{false};

// What one watchdog remembers between ticks. It lives while a tick of it
// waits or runs; when it goes (it ended, or its waiting tick was dropped at
// quit) the process may start another.
struct Watchdog {
  Watchdog(const RecordingScope& s, std::string id) : scope(s), meeting_id(std::move(id)) {}
  ~Watchdog() {
    if (!ended) g_watchdog_running.store(false);
  }
  // Lets the process start another at once.
  void end() {
    ended = true;
    g_watchdog_running.store(false);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  RecordingScope scope;
  std::string meeting_id;
  std::optional<std::string> watched_recording;  // its start time
  std::optional<VadState> last_vad_state;
  bool mic_in_use_seen = false;
  bool ended = false;

  void reset_for_recording() {
    last_vad_state.reset();
    mic_in_use_seen = false;
  }
};

// The start time of the running recording, its identity; nullopt when none
// runs or the capture manager cannot be read.
std::optional<std::string> current_recording_id(CaptureManagerState& capture) {
  auto held = capture.lock();
  if (!held || (*held)->state().kind != CaptureState::Kind::Recording) return std::nullopt;
  return (*held)->state().start_time_iso;
}

// Runs one question against the capture manager; a broken lock answers no.
template <class F>
auto ask_capture(CaptureManagerState& capture, F&& question) -> decltype(question(std::declval<CaptureManager&>())) {
  auto held = capture.lock();
  if (!held) return {};
  return question(**held);
}

void stop_now(Watchdog& dog, std::string_view failure) {
  if (auto stopped = actually_stop_recording(dog.scope); !stopped) watchdog_log()->warn("{}{}", failure, stopped.error());
}

void ask_to_stop(Watchdog& dog, const AutoStopReason& reason, uint32_t countdown_sec) {
  (void)request_auto_stop(dog.scope, reason, countdown_sec);  // declines and failures are its own business
}

// The orchestrator's silence countdown, confirmed by the recorded audio or
// cancelled when the other side still talks.
void check_voice_countdown(Watchdog& dog, const RuntimeAutoStopPrefs& prefs) {
  if (dog.scope.orchestrator == nullptr) return;
  std::optional<VadState> state;
  if (auto held = dog.scope.orchestrator->lock()) state = (*held)->state();
  if (!state) return;
  if (*state == VadState::SilenceCountdown && dog.last_vad_state != VadState::SilenceCountdown) {
    const auto silent =
        ask_capture(dog.scope.capture, [](CaptureManager& m) { return m.recent_audio_is_silent(kWatchdogTick.count()); });
    if (silent == true) {
      const uint32_t seconds = prefs.silence_timeout_sec < 0 ? 0
                               : prefs.silence_timeout_sec > UINT32_MAX
                                   ? UINT32_MAX
                                   : static_cast<uint32_t>(prefs.silence_timeout_sec);
      ask_to_stop(dog, {AutoStopReason::Kind::Silence, "", seconds}, prefs.countdown_sec);
    } else {
      watchdog_log()->info(
          "auto_stop: mic VAD silent but system audio active (remote talking) — suppressing premature stop");
      if (auto held = dog.scope.orchestrator->lock()) (*held)->cancel_countdown();
    }
  }
  dog.last_vad_state = state;
}

// One look at the recording; false when the watchdog ends.
bool tick(Watchdog& dog) {
  const auto current = current_recording_id(dog.scope.capture);
  if (!current) {
    watchdog_log()->info("auto_stop: watchdog exiting — meeting_id={}", dog.meeting_id);
    dog.end();
    return false;
  }
  if (dog.watched_recording != current) {
    if (dog.watched_recording) {
      watchdog_log()->debug("auto_stop: watchdog now watching a new recording — resetting per-recording state");
    }
    dog.reset_for_recording();
    dog.watched_recording = current;
  }
  const RuntimeAutoStopPrefs prefs = read_runtime_prefs(dog.scope.db);
  if (!prefs.from_store) return true;

  if (ask_capture(dog.scope.capture, [](CaptureManager& m) { return m.mic_lost(); })) {
    watchdog_log()->warn("auto_stop: mic permanently lost — stopping and notifying");
    dog.scope.events.emit("recording://mic-lost", nullptr);
    stop_now(dog, "auto_stop: mic-lost stop failed: ");
    return true;
  }
  const auto seconds = ask_capture(dog.scope.capture, [](CaptureManager& m) { return m.recorded_seconds(); });
  if (seconds && *seconds >= kRecordingHardLimitSec) {
    watchdog_log()->warn("auto_stop: 4-hour hard limit reached — forcing immediate non-cancellable stop");
    dog.scope.events.emit("auto-stop://max-duration-forced", nullptr);
    stop_now(dog, "auto_stop: forced 4h stop failed: ");
    return true;
  }

  const int32_t in_use = dog.scope.hooks.mic_in_use ? dog.scope.hooks.mic_in_use() : -1;
  if (in_use == 1) {
    dog.mic_in_use_seen = true;
  } else if (in_use == 0 && dog.mic_in_use_seen) {
    watchdog_log()->info("auto_stop: conferencing app released the mic — requesting stop (mic_released)");
    dog.mic_in_use_seen = false;
    ask_to_stop(dog, {AutoStopReason::Kind::MeetingMicReleased}, prefs.countdown_sec);
  }

  if (ask_capture(dog.scope.capture, [](CaptureManager& m) { return m.poll_silence_autostop(kWatchdogTick.count()); })) {
    watchdog_log()->info("auto_stop: silence/max-duration detected (buffer level) — requesting stop");
    ask_to_stop(dog, {AutoStopReason::Kind::Silence, "", kBufferSilenceStopSec}, prefs.countdown_sec);
  }

  check_voice_countdown(dog, prefs);
  return true;
}

void schedule_tick(std::shared_ptr<Watchdog> dog) {
  const RecordingHooks& hooks = dog->scope.hooks;
  hooks.after(kWatchdogTick, [dog = std::move(dog)]() mutable {
    if (tick(*dog)) schedule_tick(std::move(dog));
  });
}

}  // namespace

bool start_watchdog(const RecordingScope& scope, const std::string& meeting_id) {
  if (g_watchdog_running.exchange(true)) {
    watchdog_log()->debug("auto_stop: a watchdog is already running — not spawning a duplicate (meeting_id={})",
                          meeting_id);
    return false;
  }
  watchdog_log()->info("auto_stop: watchdog started for meeting_id={}", meeting_id);
  schedule_tick(std::make_shared<Watchdog>(scope, meeting_id));
  return true;
}

bool watchdog_running() { return g_watchdog_running.load(); }

}  // namespace quil::audio
