#include "audio/vad_orchestrator.hpp"

#include <cmath>

#include "util/log.hpp"

namespace quil::audio {
namespace {

auto vad_orchestrator_log() { return util::logger("quil::audio::vad_orchestrator"); }

}  // namespace

struct EventChannel::Shared {
  std::mutex mutex;
  std::deque<OrchestratorEvent> queue;
  bool receiver_alive = true;
};

std::pair<EventChannel::Sender, EventChannel::Receiver> EventChannel::make() {
  auto shared = std::make_shared<Shared>();
  Sender sender;
  sender.shared_ = shared;
  Receiver receiver;
  receiver.shared_ = shared;
  return {std::move(sender), std::move(receiver)};
}

bool EventChannel::Sender::send(OrchestratorEvent event) const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  if (!shared_->receiver_alive) return false;
  shared_->queue.push_back(std::move(event));
  return true;
}

EventChannel::Receiver::~Receiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = false;
  shared_->queue.clear();
}

EventChannel::Receiver::Result EventChannel::Receiver::try_receive(OrchestratorEvent& event) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->queue.empty()) {
    event = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return Result::Event;
  }
  // This receiver's shared state is the only reference left: every sender is gone.
  return shared_.use_count() == 1 ? Result::Closed : Result::Empty;
}

std::string_view vad_state_name(VadState state) {
  switch (state) {
    case VadState::Idle: return "Idle";
    case VadState::Armed: return "Armed";
    case VadState::Recording: return "Recording";
    case VadState::SilenceCountdown: return "SilenceCountdown";
    case VadState::Stopping: return "Stopping";
    case VadState::ReArmed: return "ReArmed";
  }
  return "Idle";
}

VadOrchestrator::VadOrchestrator(int64_t silence_timeout_sec, EventChannel::Sender sender)
    : pre_roll_(kPreRollCapacity),
      silence_timeout_secs_(silence_timeout_sec < 0 ? 4294967295u : static_cast<uint32_t>(silence_timeout_sec)),
      sender_(std::move(sender)) {}

void VadOrchestrator::emit(OrchestratorEvent event) {
  if (!sender_.send(std::move(event))) vad_orchestrator_log()->warn("vad_orchestrator: event channel closed, event dropped");
}

void VadOrchestrator::change(VadState to) {
  const VadState from = state_;
  state_ = to;
  vad_orchestrator_log()->debug("vad_orchestrator: {} → {}", vad_state_name(from), vad_state_name(to));
  emit({OrchestratorEvent::Kind::StateChanged, {}, 0, from, to});
}

std::vector<int16_t> VadOrchestrator::take_pre_roll() {
  std::vector<int16_t> out(pre_roll_size_);
  for (size_t i = 0; i < pre_roll_size_; ++i) out[i] = pre_roll_[(pre_roll_start_ + i) % kPreRollCapacity];
  pre_roll_start_ = pre_roll_size_ = 0;
  return out;
}

void VadOrchestrator::feed_samples(std::span<const float> float_chunk, std::span<const int16_t> int_chunk) {
  if (state_ == VadState::Idle || state_ == VadState::Stopping) return;
  for (int16_t s : int_chunk) {
    if (pre_roll_size_ == kPreRollCapacity) {
      pre_roll_start_ = (pre_roll_start_ + 1) % kPreRollCapacity;
      --pre_roll_size_;
    }
    pre_roll_[(pre_roll_start_ + pre_roll_size_) % kPreRollCapacity] = s;
    ++pre_roll_size_;
  }
  if (state_ == VadState::ReArmed && rearm_started_at_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now_() - *rearm_started_at_).count() > 59) {
    rearm_started_at_.reset();
    change(VadState::Idle);
    return;
  }
  float sum = 0;
  for (float x : float_chunk) sum += x * x;
  const float level = float_chunk.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(float_chunk.size()));
  switch (state_) {
    case VadState::Armed:
    case VadState::ReArmed:
      if (in_silence_ && level >= speech_threshold_) {
        in_silence_ = false;
        auto pre_roll = take_pre_roll();
        if (state_ == VadState::ReArmed) rearm_started_at_.reset();
        change(VadState::Recording);
        emit({OrchestratorEvent::Kind::RecordingStarted, std::move(pre_roll)});
      }
      break;
    case VadState::Recording: {
      const bool quiet = in_silence_ ? !(level >= speech_threshold_) : !(level >= silence_threshold_);
      if (!quiet) {
        in_silence_ = false;
      } else {
        in_silence_ = true;
        change(VadState::SilenceCountdown);
        emit({OrchestratorEvent::Kind::CountdownStarted, {}, silence_timeout_secs_});
      }
      break;
    }
    case VadState::SilenceCountdown: {
      const bool resumed = in_silence_ ? level >= speech_threshold_ : level >= silence_threshold_;
      in_silence_ = true;
      if (resumed) {
        change(VadState::Recording);
        emit({OrchestratorEvent::Kind::CountdownCancelled});
      }
      break;
    }
    default: break;
  }
}

void VadOrchestrator::arm() {
  if (state_ != VadState::Idle && state_ != VadState::ReArmed) {
    vad_orchestrator_log()->debug("vad_orchestrator: arm() called in state {} — ignored", vad_state_name(state_));
    return;
  }
  rearm_started_at_.reset();
  change(VadState::Armed);
  in_silence_ = true;
  pre_roll_start_ = pre_roll_size_ = 0;
}

void VadOrchestrator::stop() {
  switch (state_) {
    case VadState::Armed:
    case VadState::Recording:
    case VadState::SilenceCountdown:
      change(VadState::Stopping);
      emit({OrchestratorEvent::Kind::RecordingStopped});
      rearm_started_at_ = now_();
      in_silence_ = true;
      pre_roll_start_ = pre_roll_size_ = 0;
      change(VadState::ReArmed);
      emit({OrchestratorEvent::Kind::ReArmedStarted});
      break;
    case VadState::ReArmed:
      rearm_started_at_.reset();
      change(VadState::Idle);
      break;
    default: vad_orchestrator_log()->debug("vad_orchestrator: stop() called in state {} — ignored", vad_state_name(state_));
  }
}

void VadOrchestrator::cancel_re_arm() {
  if (state_ != VadState::ReArmed) {
    vad_orchestrator_log()->debug("vad_orchestrator: cancel_re_arm() called in state {} — ignored", vad_state_name(state_));
    return;
  }
  rearm_started_at_.reset();
  change(VadState::Idle);
}

void VadOrchestrator::cancel_countdown() {
  if (state_ != VadState::SilenceCountdown) {
    vad_orchestrator_log()->debug("vad_orchestrator: cancel_countdown() called in state {} — ignored", vad_state_name(state_));
    return;
  }
  in_silence_ = true;
  change(VadState::Recording);
  emit({OrchestratorEvent::Kind::CountdownCancelled});
}

void VadOrchestrator::force_idle() {
  rearm_started_at_.reset();
  in_silence_ = true;
  pre_roll_start_ = pre_roll_size_ = 0;
  if (state_ != VadState::Idle) change(VadState::Idle);
}

}  // namespace quil::audio
