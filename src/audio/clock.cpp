#include "audio/clock.hpp"

#include <string>
#include <thread>

#include "util/thread_name.hpp"

namespace quil::audio {
namespace {

class RealClock : public CaptureClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

CaptureClock& real_clock() {
  static RealClock clock;
  return clock;
}

DelayedTasks::DelayedTasks(std::function<void(Task)> run) : run_(std::move(run)) {}

DelayedTasks::~DelayedTasks() {
  quit();
  if (thread_.joinable()) thread_.join();
}

void DelayedTasks::after(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  if (quitting_) return;
  waiting_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_one();
}

void DelayedTasks::quit() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  waiting_.clear();
  wake_.notify_one();
}

void DelayedTasks::loop() {
  util::name_this_thread("quil-delayed");
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    if (waiting_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = waiting_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    lock.unlock();
    run_(std::move(task));
    lock.lock();
  }
}

}  // namespace quil::audio
