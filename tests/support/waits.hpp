// How far a long background writer got while a writer waited for the store.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::testing {

// The typical progress over the looks of a writer that met the long writer
// under way: the lower median of second - first over looks (progress as the
// writer asked for the store, and once it had it). A look is counted from
// before its own request, so a writer that the machine put off between its
// count and its request sees more steps go by; the typical look still shows
// whether the long writer lets a waiting writer in before its next step.
inline int typical_progress_while_waiting(const std::vector<std::pair<int, int>>& looks) {
  std::vector<int> progress;
  for (const auto& [first, second] : looks) progress.push_back(second - first);
  if (progress.empty()) return 0;
  std::sort(progress.begin(), progress.end());
  return progress[(progress.size() - 1) / 2];
}

// A writer that comes to wait for the store at a moment the test chooses,
// between two steps of a long writer that holds no transaction then (a
// command waiting behind another connection's write): holder takes the
// store and the writer waits behind it, counted among this process's
// writers waiting, until the test lets the holder's store go. Once in, the
// writer reads the long writer's progress and writes a row of its own.
// A long writer that lets waiting writers go first does not ask for the
// store while this one waits, and does not write before it.
class WriterWaitingBetweenSteps {
 public:
  // holder and writer: two connections of the long writer's store;
  // progress is read on the writer's thread, inside its transaction.
  WriterWaitingBetweenSteps(db::Connection& holder, db::Connection& writer, std::function<int()> progress)
      : holder_(holder), writer_(writer), progress_(std::move(progress)) {}
  ~WriterWaitingBetweenSteps();

  // On the long writer's thread, between two of its steps: the holder takes
  // the store and the writer comes to wait behind it; returns once it waits.
  void arrive();
  // On the test's thread, once the long writer may have called arrive():
  // waits until it did and its thread then sleeps (letting the writer go
  // first, or waiting for the store beside it), notes how many writers
  // wait at that moment, lets the holder's store go and waits until the
  // writer has written.
  void let_go();

  // How many writers of this process waited for the store as the long
  // writer's thread slept: 1 when only this one did.
  int waiting_as_the_long_writer_slept() const { return waiting_; }
  // The long writer's progress as the writer had the store.
  int progress_as_the_writer_wrote() const { return progress_seen_; }

 private:
  db::Connection& holder_;
  db::Connection& writer_;
  std::function<int()> progress_;
  std::thread thread_;
  std::atomic<pid_t> long_writer_{0};
  int waiting_ = -1;
  int progress_seen_ = -1;
};

// Whether the thread of this process with that id sleeps now, in a wait of
// its own (a condition variable's, a lock's, a sleep's): its state in
// /proc is "S". False when it runs, is runnable, or cannot be read.
bool thread_asleep(pid_t tid);

}  // namespace quil::testing
