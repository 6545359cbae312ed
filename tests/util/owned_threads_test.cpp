#include "util/owned_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>

#include "support/eventually.hpp"

namespace quil::util {
namespace {

// A thread asleep for an hour wakes at the stop, and the join returns at
// once; what the owner does with later starts depends on how it was made.
TEST(OwnedThreads, StopWakesASleeperAndTheOwnerRefusesOrReopens) {
  for (const auto after : {OwnedThreads::AfterStop::Refuse, OwnedThreads::AfterStop::Reopen}) {
    const bool reopens = after == OwnedThreads::AfterStop::Reopen;
    SCOPED_TRACE(reopens ? "reopens" : "refuses");
    OwnedThreads threads(after);
    std::atomic<bool> woke_stopped{false};
    ASSERT_TRUE(threads.start("quil-test-sleep", [&](std::stop_token stop) {
      woke_stopped = !sleep_unless_stopped(stop, std::chrono::hours(1));
    }));
    EXPECT_EQ(threads.running(), 1u);
    const auto asked = std::chrono::steady_clock::now();
    threads.stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(woke_stopped);
    EXPECT_EQ(threads.running(), 0u);

    std::atomic<bool> stopped_at_start{true};
    auto again = threads.start("quil-t-again",
                               [&](std::stop_token stop) { stopped_at_start = stop.stop_requested(); });
    EXPECT_EQ(again.has_value(), reopens);
    if (!reopens) {
      EXPECT_EQ(again.error(), "the application is ending");
    }
    EXPECT_TRUE(quil::testing::eventually([&] { return threads.running() == 0; }, std::chrono::seconds(30)));
    threads.stop_and_join();
    if (reopens) {
      EXPECT_FALSE(stopped_at_start);  // a fresh token, not the one already stopped
    }
  }
}

// Without a stop the sleep lasts its time and says so.
TEST(OwnedThreads, ASleepWithoutStopRunsItsCourse) {
  std::stop_source never;
  EXPECT_TRUE(sleep_unless_stopped(never.get_token(), std::chrono::milliseconds(1)));
  never.request_stop();
  EXPECT_FALSE(sleep_unless_stopped(never.get_token(), std::chrono::hours(1)));
}

// Starting a thread joins the ones that already ended; one that has just
// ended may still be announcing it, and the start must not wait on it while
// holding what the announcement needs (a start-up of many short threads
// once hung here).
TEST(OwnedThreads, StartsBesideThreadsThatJustEndedNeverHang) {
  auto run = std::async(std::launch::async, [] {
    OwnedThreads threads;
    for (int i = 0; i < 3000; ++i) {
      if (!threads.start("quil-test-short", [](std::stop_token) {})) return false;
    }
    threads.stop_and_join();
    return true;
  });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "starting short threads hung";
    std::_Exit(1);  // the hung threads cannot be joined
  }
  EXPECT_TRUE(run.get());
}

// A thread stuck in a call that ignores the stop does not hold the bounded
// join; one that honours it is joined; the owner reopens afterwards.
TEST(OwnedThreads, ABoundedJoinLeavesAThreadThatIgnoresTheStop) {
  OwnedThreads threads(OwnedThreads::AfterStop::Reopen);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stuck_ended{false};
  std::atomic<bool> polite_ended{false};
  ASSERT_TRUE(threads.start("quil-t-stuck", [released, &stuck_ended](std::stop_token) {
    released.wait();  // a library call that ignores cancellation
    stuck_ended = true;
  }));
  ASSERT_TRUE(threads.start("quil-t-polite", [&polite_ended](std::stop_token stop) {
    (void)sleep_unless_stopped(stop, std::chrono::minutes(10));
    polite_ended = true;
  }));
  threads.stop_and_join_within(std::chrono::milliseconds(200));
  EXPECT_TRUE(polite_ended.load());
  EXPECT_FALSE(stuck_ended.load());
  EXPECT_EQ(threads.running(), 0u) << "the stuck thread is no longer this owner's";
  EXPECT_TRUE(threads.start("quil-t-again", [](std::stop_token) {}));
  release.set_value();
  EXPECT_TRUE(quil::testing::eventually([&] { return stuck_ended.load(); }, std::chrono::seconds(30)));
  threads.stop_and_join();
}

}  // namespace
}  // namespace quil::util
