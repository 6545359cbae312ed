#include "util/work_lane.hpp"

#include <algorithm>

#include "util/freed_memory.hpp"
#include "util/signal_stack.hpp"

namespace quil::util {

WorkLane::WorkLane(ThreadName name, unsigned threads) {
  workers_.reserve(std::max(1u, threads));
  for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this, name] { work(name); });
}

WorkLane::~WorkLane() {
  close();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool WorkLane::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
  }
  return false;  // task is destroyed here, outside the lock
}

void WorkLane::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    if (running_ == 0) idle_.notify_all();
  }
  // The dropped tasks' captures go here, outside the lock: their
  // destructors may post again.
}

void WorkLane::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

bool WorkLane::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
}

size_t WorkLane::busy() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_;
}

void WorkLane::work(ThreadName name) {
  install_signal_stack();
  name_this_thread(name);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // captures go before the task counts as done
    // A large reply the task parsed is freed now: its memory goes back.
    return_freed_memory_if_asked();
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

}  // namespace quil::util
