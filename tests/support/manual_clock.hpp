// A capture clock whose time moves only when a capture thread sleeps: each
// sleep advances it and then runs the test's script with the time since
// the start, so a minute of capture takes milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/clock.hpp"

namespace quil::testing {

class ManualClock : public audio::CaptureClock {
 public:
  using Script = std::function<void(std::chrono::milliseconds since_start)>;
  // pause: real time each sleep also takes, so threads that only sleep do
  // not spin.
  explicit ManualClock(Script script = {}, std::chrono::microseconds pause = std::chrono::microseconds(0))
      : script_(std::move(script)), pause_(pause) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::chrono::milliseconds at;
    {
      std::lock_guard lock(mutex_);
      elapsed_ += duration;
      at = elapsed_;
    }
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    if (script_) script_(at);
  }
  void advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

 private:
  std::mutex mutex_;
  Script script_;
  std::chrono::microseconds pause_;
  time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed_{0};
};

}  // namespace quil::testing
