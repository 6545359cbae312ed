// Channel<T>: a queue between threads, for handing messages to a worker
// thread that owns a resource (an output device, a decoder).
//
// Unbounded, or bounded: then send() waits while the queue is full. The
// sending side and the receiving side each close their end once, usually
// from the destructor of their owner: after close_receiving() every send
// fails and the queued messages are dropped; after close_sending() the
// receiver still takes what is queued and then sees the channel closed.
// Every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quil::util {

// The texts a failed send or receive reports.
inline constexpr const char* kChannelClosedText = "sending on a closed channel";
inline constexpr const char* kChannelTimeoutText = "timed out waiting on channel";
inline constexpr const char* kChannelDisconnectedText = "channel is empty and sending half is closed";

template <class T>
class Channel {
 public:
  // capacity 0: unbounded.
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues value, waiting while a bounded queue is full. False (and value
  // dropped) when the receiving end is closed.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return receiver_closed_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (receiver_closed_) return false;
    queue_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  enum class Status { Received, TimedOut, Closed };
  struct Received {
    Status status;
    std::optional<T> value;  // present when status is Received
  };

  // The next message; waits for one. nullopt once the sending end is
  // closed and nothing is queued.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return sender_closed_ || !queue_.empty(); });
    return take(lock).value;
  }

  // As receive(), waiting at most timeout.
  template <class Rep, class Period>
  Received receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return sender_closed_ || !queue_.empty(); })) {
      return {Status::TimedOut, std::nullopt};
    }
    return take(lock);
  }

  void close_sending() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    ready_.notify_all();
  }
  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
    room_.notify_all();
  }

 private:
  Received take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return {Status::Closed, std::nullopt};
    Received out{Status::Received, std::move(queue_.front())};
    queue_.pop_front();
    room_.notify_one();
    return out;
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<T> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace quil::util
