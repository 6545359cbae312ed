// A door that work in another thread waits behind until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quil::testing {

// Thread-safe. Waits end on their own event; the 30 s guard only keeps a
// broken component from hanging the suite.
class Gate {
 public:
  static constexpr std::chrono::seconds kGuard{30};

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate is open; false when the guard ran out instead.
  bool pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, kGuard, [&] { return open_; });
  }
  // Waits until n passes have begun; false when the guard ran out first.
  bool await_arrivals(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace quil::testing
