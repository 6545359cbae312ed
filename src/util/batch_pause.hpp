// The pause a long write in batches takes between two of them, so the
// store's other writers get in.
//
// A writer waiting for SQLite's write lock polls with growing sleeps (1, 2,
// 5, 10, 15, 20, 25 ms, ...), so one that began waiting during a batch of
// d ms polls again within about d ms of its end; a pause as long as the
// batch was (at most kMostBatchPause) lets it in before the next batch
// starts. A waiter on the shared connection's mutex needs only a moment.
// Sleeping is a constructor input, so tests never wait for real.
//
// Thread-safety: one per batch loop.
#pragma once

#include <algorithm>
#include <chrono>

#include "util/retry.hpp"

namespace quil::util {

inline constexpr std::chrono::milliseconds kMostBatchPause{25};

class BatchPause {
 public:
  using Sleep = Sleeper;  // sleep_for_real in production

  explicit BatchPause(Sleep sleep = sleep_for_real) : sleep_(std::move(sleep)) {}

  // Marks the start of a batch.
  void batch_begins() { began_ = std::chrono::steady_clock::now(); }

  // After the batch's commit, with no lock held: pauses as long as the
  // batch took, at most kMostBatchPause.
  void batch_done() {
    const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    if (sleep_) sleep_(std::min(took, kMostBatchPause));
  }

 private:
  Sleep sleep_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

}  // namespace quil::util
