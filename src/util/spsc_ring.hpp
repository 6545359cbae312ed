// SpscRing<T>: a fixed-size queue between exactly one producer thread and
// one consumer thread, for handing samples out of a real-time callback.
//
// push() and pop() never block, never allocate and take no lock; the
// storage is allocated once by the constructor. Everything else (the
// constructor, reset) must not overlap a push or a pop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

namespace quil::util {

template <class T>
class SpscRing {
 public:
  explicit SpscRing(size_t capacity) : slots_(capacity + 1) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t capacity() const { return slots_.size() - 1; }

  // Producer: stores as many leading items as fit and returns how many.
  size_t push(std::span<const T> items) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    const size_t free = (tail + slots_.size() - head - 1) % slots_.size();
    const size_t n = std::min(free, items.size());
    const size_t first = std::min(n, slots_.size() - head);
    std::copy_n(items.begin(), first, slots_.begin() + head);
    std::copy_n(items.begin() + first, n - first, slots_.begin());
    head_.store((head + n) % slots_.size(), std::memory_order_release);
    return n;
  }

  // Consumer: moves up to out.size() items into out and returns how many.
  size_t pop(std::span<T> out) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t head = head_.load(std::memory_order_acquire);
    const size_t queued = (head + slots_.size() - tail) % slots_.size();
    const size_t n = std::min(queued, out.size());
    const size_t first = std::min(n, slots_.size() - tail);
    std::copy_n(slots_.begin() + tail, first, out.begin());
    std::copy_n(slots_.begin(), n - first, out.begin() + first);
    tail_.store((tail + n) % slots_.size(), std::memory_order_release);
    return n;
  }

  // Either side: how many items are queued right now.
  size_t size() const {
    const size_t head = head_.load(std::memory_order_acquire);
    const size_t tail = tail_.load(std::memory_order_acquire);
    return (head + slots_.size() - tail) % slots_.size();
  }

  // Empties the queue; neither side may run meanwhile.
  void reset() {
    head_.store(0);
    tail_.store(0);
  }

 private:
  std::vector<T> slots_;
  alignas(64) std::atomic<size_t> head_{0};  // next slot the producer writes
  alignas(64) std::atomic<size_t> tail_{0};  // next slot the consumer reads
};

}  // namespace quil::util
