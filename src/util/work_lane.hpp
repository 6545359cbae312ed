// A lane of work: a fixed set of named worker threads taking tasks from one
// queue, oldest first. The application keeps page commands, short
// background tasks and long work (a meeting's pipeline run, notes written
// again) on lanes of their own, so work that waits minutes on an outside
// service never holds up the answer to a page.
//
//   util::WorkLane lane("quil-pipeline", 4);
//   lane.post([] { ... });
//   lane.close();                                   // quitting: drop the queue
//   bool done = lane.wait_idle_until(deadline);     // the running ones ended
//
// Thread-safe. Each worker has its alternate signal stack and its name
// before it takes a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread_name.hpp"

namespace quil::util {

class WorkLane {
 public:
  // threads: at least 1.
  WorkLane(ThreadName name, unsigned threads);
  // Closes the lane and joins its workers, so it waits for the tasks that
  // are running.
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Queues task; once the lane is closed the task is dropped (destroyed
  // without running) and the answer is false. task must not throw: an
  // escaping exception is dropped so the worker goes on.
  bool post(std::function<void()> task);
  // Refuses new tasks and drops the queued ones; running tasks go on.
  void close();
  // Waits until no task is queued or running.
  void wait_idle();
  // The same, until deadline: whether the lane is idle.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);
  // Tasks queued or running.
  size_t busy() const;
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  void work(ThreadName name);

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a task queued, or closing
  std::condition_variable idle_;  // busy() reached 0
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool closed_ = false;
  bool ending_ = false;  // the destructor: workers leave
  std::vector<std::thread> workers_;
};

}  // namespace quil::util
