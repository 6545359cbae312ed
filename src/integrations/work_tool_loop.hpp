// What the per-contact and per-item loops over a work tool share: one time
// budget for a whole loop, so a slow or hanging service cannot hold the
// automation run that called it for as long as every entry's request takes.
//
// A LoopDeadline is started when a loop starts; before each request the
// loop asks passed(), and an entry met after the budget is recorded with
// the error kDeadlineExceeded and sends nothing. Not thread-safe; a loop
// owns its deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace quil::integrations {

// The error text of an entry the loop reached after its budget was spent.
inline constexpr std::string_view kDeadlineExceeded = "deadline exceeded";

// How long a whole loop may take, and the clock it is measured with; tests
// pass a clock of their own so they never wait for real time.
struct LoopLimits {
  std::chrono::steady_clock::duration budget = std::chrono::minutes(5);
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock::now
};

class LoopDeadline {
 public:
  explicit LoopDeadline(const LoopLimits& limits);
  // True once the budget measured from construction is used up.
  bool passed() const;

 private:
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace quil::integrations
