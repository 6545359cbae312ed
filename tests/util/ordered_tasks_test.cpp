#include "util/ordered_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace quil::util {
namespace {

// Waits end on their own event; the guard only keeps a fault from hanging
// the suite.
constexpr auto kOrderedHangGuard = quil::testing::Gate::kGuard;

// Starts every task on a thread of its own, so nothing but OrderedTasks
// keeps two tasks from overlapping.
class ThreadPerTask {
 public:
  ~ThreadPerTask() { join_all(); }
  OrderedTasks::Start start() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([task = std::move(task)] {
        try {
          task();
        } catch (...) {
        }
      });
    };
  }
  // Joins the n-th started thread (0-based); its task and the starts it
  // caused are over once this returns.
  void join(size_t n) {
    std::thread* thread = nullptr;
    {
      std::lock_guard lock(mutex_);
      thread = &threads_.at(n);
    }
    thread->join();
  }
  void join_all() {
    for (size_t n = 0;; ++n) {
      std::thread* thread = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (n >= threads_.size()) return;
        thread = &threads_[n];
      }
      if (thread->joinable()) thread->join();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::thread> threads_;  // deque: references stay valid as it grows
};

// What ran, in the order it ran.
class Trace {
 public:
  void add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
  }
  bool has(const std::string& step) {
    std::lock_guard lock(mutex_);
    return std::find(steps_.begin(), steps_.end(), step) != steps_.end();
  }
  bool await(const std::string& step) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kOrderedHangGuard,
                        [&] { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); });
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
};

TEST(OrderedTasks, TasksSharingABitRunOneAtATimeInQueuedOrder) {
  ThreadPerTask threads;
  OrderedTasks tasks(threads.start());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Trace trace;
  for (int i = 0; i < 8; ++i) {
    // Alternating masks that share bit 1: every task conflicts with the one before.
    tasks.submit(i % 2 == 0 ? 0b01 : 0b11, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      trace.add(std::to_string(i));
      inside.fetch_sub(1);
    });
  }
  threads.join_all();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

TEST(OrderedTasks, ATaskSharingNothingWithAHeldOneRunsMeanwhile) {
  ThreadPerTask threads;
  OrderedTasks tasks(threads.start());
  quil::testing::Gate door;
  Trace trace;
  tasks.submit(0b01, [&] {
    trace.add("slow started");
    door.pass();
    trace.add("slow done");
  });
  tasks.submit(0b01, [&] { trace.add("after slow"); });
  tasks.submit(0b10, [&] { trace.add("other"); });
  tasks.submit(0, [&] { trace.add("plain"); });
  ASSERT_TRUE(trace.await("other"));
  ASSERT_TRUE(trace.await("plain"));
  EXPECT_FALSE(trace.has("slow done"));
  EXPECT_FALSE(trace.has("after slow"));  // shares the held task's bit
  door.open();
  ASSERT_TRUE(trace.await("after slow"));
  threads.join_all();
  auto steps = trace.steps();
  EXPECT_LT(std::find(steps.begin(), steps.end(), "slow done"), std::find(steps.begin(), steps.end(), "after slow"));
}

TEST(OrderedTasks, ATaskOnTwoThingsWaitsForBothAndIsNotOvertaken) {
  ThreadPerTask threads;
  OrderedTasks tasks(threads.start());
  quil::testing::Gate first_door, second_door;
  Trace trace;
  tasks.submit(0b01, [&] { first_door.pass(); });   // thread 0
  tasks.submit(0b10, [&] { second_door.pass(); });  // thread 1
  tasks.submit(0b11, [&] { trace.add("both"); });
  tasks.submit(0b10, [&] { trace.add("second again"); });
  second_door.open();
  threads.join(1);  // the second task is over and whatever it could start has started
  EXPECT_FALSE(trace.has("both"));          // still waits for the first
  EXPECT_FALSE(trace.has("second again"));  // queued behind the waiting one
  first_door.open();
  threads.join_all();
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"both", "second again"}));
}

TEST(OrderedTasks, ATaskThatThrowsStillLetsTheNextOneStart) {
  ThreadPerTask threads;
  OrderedTasks tasks(threads.start());
  Trace trace;
  tasks.submit(0b1, [] { throw std::runtime_error("kaput"); });
  tasks.submit(0b1, [&] { trace.add("next"); });
  EXPECT_TRUE(trace.await("next"));
  threads.join_all();
}

}  // namespace
}  // namespace quil::util
