#include "detection/service.hpp"

#include <cstdlib>
#include <string>

#include "util/log.hpp"

namespace quil::detection {
namespace {

std::shared_ptr<spdlog::logger> watcher_log() { return util::logger("quil::detection::service"); }

std::optional<int64_t> positive_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

WatcherTimings WatcherTimings::from_env(std::chrono::seconds& grace) {
  WatcherTimings timings;
  if (auto poll = positive_env("QUIL_MEETING_MONITOR_POLL_MS")) timings.monitor_poll = std::chrono::milliseconds(*poll);
  if (auto poll = positive_env("QUIL_CALENDAR_POLL_MS")) timings.calendar_poll = std::chrono::milliseconds(*poll);
  if (auto seconds = positive_env("QUIL_MEETING_MONITOR_GRACE_SEC")) grace = std::chrono::seconds(*seconds);
  return timings;
}

MeetingWatchers::MeetingWatchers(DetectionScope scope, MonitorServices monitor, PollerServices poller,
                                 audio::DelayedTasks& delayed, WatcherTimings timings)
    : delayed_(delayed),
      timings_(timings),
      monitor_(scope, std::move(monitor)),
      scope_(scope),
      poller_(std::move(poller)) {}

void MeetingWatchers::start_app_monitor() {
  if (monitor_running_.exchange(true)) {
    watcher_log()->info("app monitor already running, skipping");
    return;
  }
  watcher_log()->info("starting meeting-app monitor (poll every {}s)",
                      std::chrono::duration_cast<std::chrono::seconds>(timings_.monitor_poll).count());
  delayed_.after(timings_.monitor_poll, [this] { monitor_tick(); });
}

void MeetingWatchers::spawn_calendar_autorecord() {
  if (poller_running_.exchange(true)) return;
  watcher_log()->info("starting Google-calendar auto-record poller (every {}s)",
                      std::chrono::duration_cast<std::chrono::seconds>(timings_.calendar_poll).count());
  delayed_.after(timings_.calendar_poll, [this] { poller_tick(); });
}

void MeetingWatchers::monitor_tick() {
  {
    std::lock_guard lock(monitor_mutex_);
    monitor_.poll();
  }
  delayed_.after(timings_.monitor_poll, [this] { monitor_tick(); });
}

void MeetingWatchers::poller_tick() {
  if (auto skipped = poll_calendar_once(scope_, poller_, last_fetch_)) {
    watcher_log()->debug("calendar auto-record poll skipped: {}", *skipped);
  }
  delayed_.after(timings_.calendar_poll, [this] { poller_tick(); });
}

}  // namespace quil::detection
