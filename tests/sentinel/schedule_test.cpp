// The Sentinel's timers on a fake clock: the hourly crawl's first run one
// hour after the start, a fixed grid that an overrun does not move, and the
// daily title crawl's run at the start.
#include <gtest/gtest.h>

#include <vector>

#include "sentinel/schedule.hpp"

namespace quil::sentinel {
namespace {

using namespace std::chrono_literals;

// Time moves only when the timer sleeps or a job takes long.
struct FakeTicks {
  TickClock::time_point now{};
  TickClock clock() {
    return {.now = [this] { return now; },
            .sleep_until = [this](TickClock::time_point until) {
              if (until > now) now = until;
              return true;
            }};
  }
  std::chrono::minutes since_start() const { return std::chrono::duration_cast<std::chrono::minutes>(now - TickClock::time_point{}); }
};

TEST(SentinelTimers, TheFirstHourlyRunIsAnHourAfterTheStartAndOverrunsDoNotDrift) {
  FakeTicks ticks;
  std::stop_source stop;
  std::vector<std::chrono::minutes> starts;
  // The second run takes 90 minutes; the fourth takes three hours.
  const std::vector<std::chrono::minutes> lengths = {5min, 90min, 10min, 180min, 1min, 0min};
  run_on_grid(ticks.clock(), 1h, false, [&] {
    starts.push_back(ticks.since_start());
    ticks.now += lengths[starts.size() - 1];
    if (starts.size() == lengths.size()) stop.request_stop();
  }, stop.get_token());
  // 60: the first tick at the start is consumed. 120 runs until 210; the
  // tick due at 180 fires when it ends; 240 is back on the grid; the run of
  // 240 ends at 420, and the ticks of 300, 360 and 420 fold into one.
  const std::vector<std::chrono::minutes> expected = {60min, 120min, 210min, 240min, 420min, 480min};
  EXPECT_EQ(starts, expected);
}

TEST(SentinelTimers, TheDailyCrawlRunsAtTheStartThenEveryDay) {
  FakeTicks ticks;
  std::stop_source stop;
  std::vector<std::chrono::minutes> starts;
  run_on_grid(ticks.clock(), 24h, true, [&] {
    starts.push_back(ticks.since_start());
    ticks.now += 3min;
    if (starts.size() == 3) stop.request_stop();
  }, stop.get_token());
  const std::vector<std::chrono::minutes> expected = {0min, 1440min, 2880min};
  EXPECT_EQ(starts, expected);
}

TEST(SentinelTimers, AStopEndsTheWaitAtOnce) {
  std::stop_source stop;
  const TickClock real = TickClock::real(stop.get_token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  int runs = 0;
  run_on_grid(real, 1h, false, [&] { ++runs; }, stop.get_token());
  stopper.join();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace quil::sentinel
