// Threads with an owner. Each thread gets a stop token; the owner's
// stop_and_join() asks every thread to stop and waits for them, so none
// outlives its owner. A long loop checks its token between items and waits
// with sleep_unless_stopped, so a stop is noticed at once.
//
//   util::OwnedThreads threads;
//   threads.start("quil-reaper", [](std::stop_token stop) { ... });
//   threads.stop_and_join();  // at shutdown
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "util/retry.hpp"
#include "util/thread_name.hpp"

namespace quil::util {

class OwnedThreads {
 public:
  // What stop_and_join leaves: an owner that refuses later starts (one
  // application's threads), or one that takes new threads again with a
  // fresh token (a process-wide owner the next application start reuses).
  enum class AfterStop { Refuse, Reopen };
  explicit OwnedThreads(AfterStop after_stop = AfterStop::Refuse);
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  // Stops and joins what is still running.
  ~OwnedThreads();

  // Starts f on a thread named name with a signal stack of its own, handing
  // it this owner's stop token. Threads that already ended are joined here,
  // so a long-lived owner holds only the running ones. An error when the
  // system refuses a thread, or after stop_and_join began.
  std::expected<void, std::string> start(ThreadName name, std::function<void(std::stop_token)> f);
  // Requests stop, then waits for every thread started so far; starts are
  // refused meanwhile (and after, unless the owner reopens). Called from one of its own threads, that thread is left to
  // end by itself (it cannot wait for itself).
  void stop_and_join();
  // As stop_and_join, but waits at most limit in all: a thread still inside
  // a call that ignores the stop (a library waiting out its own time-out)
  // is then left to end by itself, and its name is logged, so quitting
  // never hangs on it.
  void stop_and_join_within(std::chrono::milliseconds limit);
  // Asks every thread to stop without waiting for them.
  void request_stop();
  // The token every thread of this owner gets.
  std::stop_token stop_token() const;
  // Threads started and not yet ended.
  size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps for wait, or until stop is requested. False when stop was
// requested (before or during the wait).
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds wait);

// A Sleeper that wakes early when stop is requested.
Sleeper stoppable_sleeper(std::stop_token stop);

// The owner of the short helper threads features start on their own (child
// reapers, best-effort calls, late device opens); the application stops and
// joins it at shutdown.
OwnedThreads& helper_threads();

// Waits for the child process pid on a helper thread, so it never lingers
// as a zombie. Looks a few times a second and gives up when the helper
// threads stop: a child still running when the application ends is then
// reaped by the system.
void reap_child_in_background(int pid);

}  // namespace quil::util
