#include "util/ordered_tasks.hpp"

#include <vector>

namespace quil::util {

void OrderedTasks::submit(uint32_t mask, std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(Entry{mask, std::move(task)});
  start_ready(lock);
}

void OrderedTasks::start_ready(std::unique_lock<std::mutex>& lock) {
  std::vector<Iterator> ready;
  uint32_t claimed = 0;  // what the entries before the current one touch
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!it->started && (it->mask & claimed) == 0) {
      it->started = true;
      ready.push_back(it);
    }
    claimed |= it->mask;
  }
  lock.unlock();
  for (Iterator entry : ready) {
    start_([this, entry] { run(entry); });
  }
}

void OrderedTasks::run(Iterator entry) {
  // Whatever the task does, its entry leaves the queue, or every later
  // task sharing a bit with it would wait forever.
  struct Finish {
    OrderedTasks* self;
    Iterator entry;
    ~Finish() {
      std::unique_lock lock(self->mutex_);
      self->queue_.erase(entry);
      self->start_ready(lock);
    }
  } finish{this, entry};
  entry->task();
}

}  // namespace quil::util
