// A bounded channel between threads: any number of senders, one receiver.
//
// make_channel<T>(capacity) gives the two ends. Senders are copyable
// handles; when the last one is destroyed (or closed) the channel is closed
// for sending, and the receiver gets the items still buffered and then
// "closed". The receiver is move-only; when it is destroyed, every send
// fails from then on and waiting senders wake up. Both ends may live on
// different threads; every operation is thread-safe.
//
// A task that waits on several sources at once (a channel and a network
// connection, say) installs a wake-up with on_ready: it is called, without
// the channel's lock held, whenever an item arrives or the channel closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quil::util {

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable items_cv;
  std::condition_variable space_cv;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> on_ready;

  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    auto hook = on_ready;
    lock.unlock();
    items_cv.notify_all();
    if (hook) hook();
  }
};

}  // namespace detail

// The texts of a failed send, a wait that ran out, and a channel closed
// before an answer came, for callers that report them.
inline constexpr const char* kChannelClosedText = "sending on a closed channel";
inline constexpr const char* kChannelTimeoutText = "timed out waiting on channel";
inline constexpr const char* kChannelDisconnectedText = "channel is empty and sending half is closed";

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { close(); }

  // Puts value in, waiting while the channel is full. False (value dropped)
  // when the receiver is gone or this handle was closed.
  bool send(T value) {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    core_->space_cv.wait(lock, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(value));
    core_->wake_receiver(lock);
    return true;
  }

  enum class TrySend { Sent, Full, Closed };
  // Puts value in without waiting.
  TrySend try_send(T value) {
    if (!core_) return TrySend::Closed;
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive) return TrySend::Closed;
    if (core_->items.size() >= core_->capacity) return TrySend::Full;
    core_->items.push_back(std::move(value));
    core_->wake_receiver(lock);
    return TrySend::Sent;
  }

  // True while the receiver exists.
  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

  // Gives this handle up at once, as its destruction would.
  void close() {
    if (!core_) return;
    auto core = std::move(core_);
    std::unique_lock lock(core->mutex);
    if (--core->senders == 0) core->wake_receiver(lock);
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, waiting for one; nullopt once the channel is empty and
  // closed for sending.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->items_cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop(lock);
  }

  // As recv, waiting at most timeout: nullopt when nothing came in time or
  // none can come any more (closed() tells which).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->items_cv.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop(lock);
  }

  // The next item when one is waiting, without waiting. nullopt: none now;
  // closed() tells whether one can still come.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    return pop(lock);
  }

  // An item is waiting, or none can come any more: recv would not wait.
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->items.empty() || core_->senders == 0;
  }

  // Empty and closed for sending.
  bool closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->items.empty() && core_->senders == 0;
  }

  // Installs the wake-up (see above); it must not call back into this
  // channel's receiver.
  void on_ready(std::function<void()> hook) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->on_ready = std::move(hook);
  }

  // Gives the receiving end up at once: buffered items are dropped and
  // senders fail from now on.
  void close() {
    if (!core_) return;
    auto core = std::move(core_);
    std::unique_lock lock(core->mutex);
    core->receiver_alive = false;
    core->on_ready = nullptr;
    core->items.clear();
    lock.unlock();
    core->space_cv.notify_all();
  }

 private:
  // GCC 12's optimiser takes the moved-into optional for possibly
  // uninitialised once this is inlined into a receiving loop; it is not.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->items.front()));
    core_->items.pop_front();
    lock.unlock();
    core_->space_cv.notify_one();
    return item;
  }
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel holding at most capacity items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quil::util
