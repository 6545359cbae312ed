#include "util/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quil::util {
namespace {

TEST(Guarded, SerialisesHoldersAcrossThreads) {
  Guarded<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto held = counter.lock();
        ASSERT_TRUE(held.has_value());
        ++**held;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.with([](int& v) { return v; }), 80000);
}

TEST(Guarded, HolderThatThrowsBreaksTheLockForEveryLaterUser) {
  Guarded<std::vector<int>> values;
  EXPECT_THROW(
      {
        auto held = values.lock();
        held.value()->push_back(1);
        throw std::runtime_error("failed midway");
      },
      std::runtime_error);
  EXPECT_TRUE(values.broken());
  auto again = values.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
  auto via_with = values.with([](std::vector<int>& v) { return v.size(); });
  EXPECT_FALSE(via_with.has_value());
}

TEST(Guarded, ExceptionCaughtInsideTheHolderDoesNotBreakIt) {
  Guarded<int> value(1);
  {
    auto held = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(value.broken());
  EXPECT_TRUE(value.lock().has_value());
}

TEST(Guarded, LockTakenWhileAnotherExceptionUnwindsIsNotBlamedForIt) {
  // A destructor that borrows the value during unrelated unwinding must not
  // mark it broken: only exceptions that start while it is held count.
  Guarded<int> value(0);
  struct Borrower {
    Guarded<int>& g;
    ~Borrower() {
      auto held = g.lock();
      if (held) ++**held;
    }
  };
  try {
    Borrower b{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(value.broken());
  EXPECT_EQ(*value.with([](int& v) { return v; }), 1);
}

}  // namespace
}  // namespace quil::util
