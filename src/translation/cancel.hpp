// A stop request that wakes whoever waits on it: the live-translation
// threads wait for "my next input, or stop" together, so a stop reaches a
// thread that is waiting on a silent service or an idle channel at once.
//
// Waiter: one thread's wake-up. Hooks (a channel's on_ready, a WebSocket's
// on_readable, CancelFlag::set) call poke; the thread waits with a
// predicate that reads its sources. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quil::translation {

class Waiter {
 public:
  void poke();
  // Returns once ready() holds; ready is evaluated under the waiter's lock,
  // so a poke after a source changed is never missed.
  void wait(const std::function<bool()>& ready);
  // As wait, at most timeout; the last value of ready().
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& ready);
  // A hook that pokes this waiter while it lives.
  static std::function<void()> hook(const std::shared_ptr<Waiter>& waiter);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class CancelFlag {
 public:
  // Sets the flag and pokes every waiter added so far (and later ones at
  // once).
  void set();
  bool is_set() const;
  void add(const std::shared_ptr<Waiter>& waiter);
  // Stopped when the flag is set: for waits that take a stop token (a
  // WebSocket's connect).
  std::stop_token token() const { return source_.get_token(); }
  // Sleeps up to timeout; true when the flag was set (at once or meanwhile).
  bool sleep_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
  std::stop_source source_;
};

}  // namespace quil::translation
