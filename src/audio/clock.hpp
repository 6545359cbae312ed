// The capture threads' time: a monotonic clock and a sleep, injectable so
// tests and benchmarks run the threads' timing without waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quil::audio {

class CaptureClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CaptureClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep. Thread-safe.
CaptureClock& real_clock();

// Tasks that run once their delay has passed. They all wait on one thread
// ("quil-delayed"), started at the first task, instead of each holding a
// worker of the task runtime for a countdown or a watchdog tick; a due task
// is handed to run (the task runtime in the application). After quit()
// nothing more is handed on and waiting tasks are dropped, so quitting
// never waits for a delay. Destruction quits and joins the thread.
// Thread-safe.
class DelayedTasks {
 public:
  using Task = std::function<void()>;
  explicit DelayedTasks(std::function<void(Task)> run);
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  void after(std::chrono::milliseconds delay, Task task);
  void quit();

 private:
  void loop();

  std::function<void(Task)> run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Task> waiting_;
  bool quitting_ = false;
  std::thread thread_;
};

}  // namespace quil::audio
