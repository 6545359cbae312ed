#include "sentinel/schedule.hpp"

#include <condition_variable>
#include <mutex>

namespace quil::sentinel {

TickClock TickClock::real(std::stop_token stop) {
  TickClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep_until = [stop](time_point until) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  };
  return c;
}

void run_on_grid(const TickClock& clock, std::chrono::milliseconds period, bool run_first,
                 const std::function<void()>& job, const std::stop_token& stop) {
  auto next = clock.now();
  if (!run_first) next += period;
  while (!stop.stop_requested()) {
    if (clock.now() < next && !clock.sleep_until(next)) return;
    if (stop.stop_requested()) return;
    job();
    next += period;
    const auto now = clock.now();
    // Behind the grid after a long job: the latest tick that fell due comes
    // at once, the ones before it fold into it.
    if (now >= next) next += ((now - next) / period) * period;
  }
}

}  // namespace quil::sentinel
