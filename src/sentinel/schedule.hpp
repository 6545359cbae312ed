// Timers of the Sentinel's background work on an injectable clock: ticks on
// a fixed grid of one period from the start. A job that overruns shifts no
// later tick; a tick that fell due during a job fires as soon as the job
// ends, and several such ticks fold into one.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace quil::sentinel {

struct TickClock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now;
  // Waits until the time (or a stop); false when asked to stop.
  std::function<bool(time_point)> sleep_until;

  // The steady clock, its waits ending early when stop is requested.
  static TickClock real(std::stop_token stop);
};

// Runs job at every tick until stop. The first tick is due at the start:
// with run_first it runs the job (the daily title crawl), without it the
// tick is consumed and the first job runs one period later (the hourly
// crawl).
void run_on_grid(const TickClock& clock, std::chrono::milliseconds period, bool run_first,
                 const std::function<void()>& job, const std::stop_token& stop);

}  // namespace quil::sentinel
