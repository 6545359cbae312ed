// The voice-activity orchestrator: decides, chunk by chunk, whether the
// microphone carries speech, for recordings armed on voice activity. Two
// thresholds on the chunk's RMS level (speech at 0.02, silence below
// 0.005), a two-second pre-roll so the first words are kept, a silence
// countdown state and a 60-second re-arm window after a stop. It announces
// its decisions as events on an unbounded channel whose receiver is the
// armed capture thread (audio/armed_capture.hpp); with no receiver the
// events are dropped with a warning.
//
// One per application, shared as VadOrchestratorState; every operation is
// called with its lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/guarded.hpp"

namespace quil::audio {

enum class VadState : uint8_t { Idle, Armed, Recording, SilenceCountdown, Stopping, ReArmed };
// "Idle", "Armed", "Recording", "SilenceCountdown", "Stopping", "ReArmed".
std::string_view vad_state_name(VadState state);

struct OrchestratorEvent {
  enum class Kind { StateChanged, RecordingStarted, RecordingStopped, CountdownStarted, CountdownCancelled, ReArmedStarted };
  Kind kind;
  std::vector<int16_t> pre_roll;                 // RecordingStarted: oldest first
  uint32_t seconds = 0;                          // CountdownStarted
  VadState from = VadState::Idle, to = VadState::Idle;  // StateChanged
};

// An unbounded channel of events with one receiver. Sending never waits.
class EventChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make();

  struct Shared;
  class Sender {
   public:
    Sender() = default;
    // False (the event dropped) when the receiver is gone.
    bool send(OrchestratorEvent event) const;

   private:
    friend class EventChannel;
    std::shared_ptr<Shared> shared_;
  };
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    enum class Result { Event, Empty, Closed };
    // Closed once no sender is left and nothing is queued.
    Result try_receive(OrchestratorEvent& event);

   private:
    friend class EventChannel;
    Receiver() = default;
    std::shared_ptr<Shared> shared_;
  };
};

class VadOrchestrator {
 public:
  static constexpr size_t kPreRollCapacity = 32'000;
  // silence_timeout_sec: the auto-record silence timeout preference; a
  // negative one is kept as 4294967295. The sender is where events go.
  VadOrchestrator(int64_t silence_timeout_sec, EventChannel::Sender sender);

  VadState state() const { return state_; }
  // Replaces where events go (the armed capture thread's channel).
  void set_event_sender(EventChannel::Sender sender) { sender_ = std::move(sender); }

  // One microphone chunk: floats in [-1, 1] for the level, the same audio
  // as 16-bit samples for the pre-roll.
  void feed_samples(std::span<const float> float_chunk, std::span<const int16_t> int_chunk);
  void arm();
  void stop();
  void cancel_re_arm();
  void cancel_countdown();
  void force_idle();

  // For tests: the clock the re-arm window is measured with.
  using Clock = std::chrono::steady_clock;
  void set_now_for_testing(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  void change(VadState to);
  void emit(OrchestratorEvent event);
  std::vector<int16_t> take_pre_roll();

  VadState state_ = VadState::Idle;
  std::vector<int16_t> pre_roll_;  // ring of kPreRollCapacity
  size_t pre_roll_start_ = 0, pre_roll_size_ = 0;
  float speech_threshold_ = 0.02f;
  float silence_threshold_ = 0.005f;
  bool in_silence_ = true;
  std::optional<Clock::time_point> rearm_started_at_;
  uint32_t silence_timeout_secs_;
  EventChannel::Sender sender_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

using VadOrchestratorState = util::Guarded<VadOrchestrator>;

}  // namespace quil::audio
