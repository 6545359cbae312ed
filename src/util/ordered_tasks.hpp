// Tasks that take effect in the order they were queued wherever they touch
// the same thing, and run side by side where they do not.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace quil::util {

// Each task names what it touches as a mask of bits. A task starts only
// once every task queued before it that shares a bit with it has finished;
// a task with an empty mask starts at once. Tasks are started through the
// given `start` (for example a post onto a thread pool), outside any lock.
// Thread-safe. Every queued task must have run before this is destroyed.
class OrderedTasks {
 public:
  using Start = std::function<void(std::function<void()>)>;
  explicit OrderedTasks(Start start) : start_(std::move(start)) {}
  OrderedTasks(const OrderedTasks&) = delete;
  OrderedTasks& operator=(const OrderedTasks&) = delete;

  void submit(uint32_t mask, std::function<void()> task);

 private:
  struct Entry {
    uint32_t mask;
    std::function<void()> task;
    bool started = false;
  };
  using Iterator = std::list<Entry>::iterator;

  // Marks the entries that may start now and hands them to start_.
  void start_ready(std::unique_lock<std::mutex>& lock);
  void run(Iterator entry);

  Start start_;
  std::mutex mutex_;
  std::list<Entry> queue_;  // in queued order: running and waiting
};

}  // namespace quil::util
