// The two meeting watchers as the application runs them: the meeting
// application monitor (a poll every kMonitorPoll, the first one poll after
// the start) and the calendar auto-record poller (every kCalendarPoll).
// Each poll runs on the task runtime through the application's delayed
// tasks and schedules the next when it ends, so polls of one watcher
// never overlap and quitting drops the next one. One per application
// (managed state); thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "audio/clock.hpp"
#include "detection/calendar_autorecord.hpp"
#include "detection/monitor.hpp"

namespace quil::detection {

struct WatcherTimings {
  std::chrono::milliseconds monitor_poll = kMonitorPoll;
  std::chrono::milliseconds calendar_poll = kCalendarPoll;
  // QUIL_MEETING_MONITOR_POLL_MS and QUIL_MEETING_MONITOR_GRACE_SEC shorten
  // the monitor's poll and grace, QUIL_CALENDAR_POLL_MS the calendar
  // poller's (for runs of the whole program in tests); the defaults
  // otherwise.
  static WatcherTimings from_env(std::chrono::seconds& grace);
};

class MeetingWatchers {
 public:
  MeetingWatchers(DetectionScope scope, MonitorServices monitor, PollerServices poller, audio::DelayedTasks& delayed,
                  WatcherTimings timings);

  // Starts the monitor once per application; a second call logs "app
  // monitor already running, skipping".
  void start_app_monitor();
  // Starts the poller once per application.
  void spawn_calendar_autorecord();

 private:
  void monitor_tick();
  void poller_tick();

  audio::DelayedTasks& delayed_;
  WatcherTimings timings_;
  std::atomic<bool> monitor_running_{false};
  std::atomic<bool> poller_running_{false};
  std::mutex monitor_mutex_;  // one poll at a time
  MeetingMonitor monitor_;
  DetectionScope scope_;
  PollerServices poller_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
};

}  // namespace quil::detection
