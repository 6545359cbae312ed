// What the signal source tests share: a sleeper and a clock that record
// the pauses and let time pass at once, and the loopback fake's address.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signals/fetch.hpp"
#include "util/retry.hpp"

namespace quil::signals::testing {

// Every pause asked for, in order; the clock moves by each pause at once.
class PausedTime {
 public:
  util::Sleeper sleeper() {
    return [state = state_](std::chrono::milliseconds wait) {
      std::lock_guard lock(state->mutex);
      state->waits.push_back(wait);
      state->now += wait;
    };
  }
  Clock clock() {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      return state->now;
    };
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(state_->mutex);
    state_->now += by;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(state_->mutex);
    return state_->waits;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    util::SystemTime now{std::chrono::seconds(1'700'000'000)};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The text repeated count times.
inline std::string repeated(std::string_view text, size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i) out.append(text);
  return out;
}

}  // namespace quil::signals::testing
