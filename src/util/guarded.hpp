// Guarded<T>: a value that only one thread may use at a time.
//
// A holder that leaves its lock because an exception is unwinding through it
// may have left the value half-changed, so the guard is then marked broken:
// every later lock() fails with LockError and never hands out the value
// again. This mirrors a poisoned mutex and is what makes the store answer
// "Lock error: ..." after a crash inside a store operation.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace quil::util {

struct LockError {
  // The lock failure's own description; callers prefix "Lock error: ".
  std::string message() const { return "poisoned lock: another task failed inside"; }
};

template <class T>
class Guarded {
 public:
  // Exclusive access to the value while it lives. Movable, not copyable.
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_on_entry_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the value is free. Fails when an earlier holder failed.
  std::expected<Lock, LockError> lock() {
    Lock held(*this);
    if (broken_.load(std::memory_order_acquire)) return std::unexpected(LockError{});
    return held;
  }

  // Runs f(value) under the lock and returns its result, or LockError.
  template <class F>
  auto with(F&& f) -> std::expected<decltype(f(std::declval<T&>())), LockError> {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
      f(*held.value());
      return {};
    } else {
      return f(*held.value());
    }
  }

  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace quil::util
