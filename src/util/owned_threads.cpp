#include "util/owned_threads.hpp"

#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/freed_memory.hpp"
#include "util/log.hpp"
#include "util/signal_stack.hpp"

namespace quil::util {

struct OwnedThreads::State {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    const char* name = "";
  };
  mutable std::mutex mutex;
  // Told whenever a thread of this owner ends.
  std::condition_variable_any ended_cv;
  std::list<Entry> threads;
  std::stop_source stop;
  bool joining = false;
  AfterStop after_stop = AfterStop::Refuse;
};

OwnedThreads::OwnedThreads(AfterStop after_stop) : state_(std::make_shared<State>()) {
  state_->after_stop = after_stop;
}

OwnedThreads::~OwnedThreads() { stop_and_join(); }

std::expected<void, std::string> OwnedThreads::start(ThreadName name, std::function<void(std::stop_token)> f) {
  std::list<State::Entry> finished;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->joining) return std::unexpected(std::string("the application is ending"));
    for (auto it = state_->threads.begin(); it != state_->threads.end();) {
      auto next = std::next(it);
      if (it->ended->load()) finished.splice(finished.end(), state_->threads, it);
      it = next;
    }
  }
  // An ended thread may still be taking the mutex to announce its end, so it
  // is joined without holding it.
  for (auto& entry : finished) entry.thread.join();
  std::lock_guard lock(state_->mutex);
  if (state_->joining) return std::unexpected(std::string("the application is ending"));
  State::Entry entry;
  entry.name = name.c_str();
  try {
    entry.thread = std::thread([name, f = std::move(f), token = state_->stop.get_token(), ended = entry.ended,
                                weak = std::weak_ptr<State>(state_)] {
      install_signal_stack();
      name_this_thread(name);
      f(token);
      return_freed_memory_if_asked();
      ended->store(true);
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->ended_cv.notify_all();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  state_->threads.push_back(std::move(entry));
  return {};
}

void OwnedThreads::stop_and_join() {
  std::list<State::Entry> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->joining = true;
    threads.swap(state_->threads);
    state_->stop.request_stop();
  }
  for (auto& entry : threads) {
    // A thread that ends the application from inside cannot wait for itself.
    if (entry.thread.get_id() == std::this_thread::get_id()) {
      entry.thread.detach();
      continue;
    }
    entry.thread.join();
  }
  std::lock_guard lock(state_->mutex);
  if (state_->after_stop == AfterStop::Reopen) {
    state_->stop = std::stop_source();
    state_->joining = false;
  }
}

void OwnedThreads::stop_and_join_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::list<State::Entry> threads;
  {
    std::unique_lock lock(state_->mutex);
    state_->joining = true;
    state_->stop.request_stop();
    threads.swap(state_->threads);
    (void)state_->ended_cv.wait_until(lock, deadline, [&] {
      return std::ranges::all_of(threads, [](const State::Entry& e) { return e.ended->load(); });
    });
  }
  for (auto& entry : threads) {
    if (entry.thread.get_id() == std::this_thread::get_id()) {
      entry.thread.detach();
    } else if (entry.ended->load()) {
      entry.thread.join();
    } else {
      // Joining would wait for as long as the call it is blocked in; the
      // process ends it instead.
      logger("quil::util")->warn("thread {} did not stop within {} ms of the quit; left to end with the process",
                                 entry.name, limit.count());
      entry.thread.detach();
    }
  }
  std::lock_guard lock(state_->mutex);
  if (state_->after_stop == AfterStop::Reopen) {
    state_->stop = std::stop_source();
    state_->joining = false;
  }
}

void OwnedThreads::request_stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop.request_stop();
}

std::stop_token OwnedThreads::stop_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->stop.get_token();
}

size_t OwnedThreads::running() const {
  std::lock_guard lock(state_->mutex);
  size_t count = 0;
  for (const auto& entry : state_->threads) count += entry.ended->load() ? 0 : 1;
  return count;
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds wait) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

Sleeper stoppable_sleeper(std::stop_token stop) {
  return [stop = std::move(stop)](std::chrono::milliseconds wait) { (void)sleep_unless_stopped(stop, wait); };
}

void reap_child_in_background(int pid) {
  (void)helper_threads().start("quil-reaper", [pid](std::stop_token stop) {
    for (;;) {
      const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return;
      if (!sleep_unless_stopped(stop, std::chrono::milliseconds(100))) return;
    }
  });
}

OwnedThreads& helper_threads() {
  // Never destroyed: threads may still start while static objects go away;
  // shutdown stops and joins it explicitly.
  static OwnedThreads* threads = new OwnedThreads(OwnedThreads::AfterStop::Reopen);
  return *threads;
}

}  // namespace quil::util
