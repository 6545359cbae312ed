// Delayed tasks: due ones are handed on in the order they fall due; quitting
// drops what still waits and refuses what comes after.
#include "audio/clock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace quil::audio {
namespace {

using namespace std::chrono_literals;

TEST(DelayedTasks, HandsOnEachTaskOnceItIsDueAndNothingAfterQuit) {
  std::mutex mutex;
  std::vector<std::string> ran;
  DelayedTasks tasks([&](DelayedTasks::Task task) {
    task();
    std::lock_guard lock(mutex);
    ran.push_back("handed on");
  });
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what);
    };
  };
  tasks.after(60ms, note("second"));
  tasks.after(10ms, note("first"));
  tasks.after(1h, note("never"));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 4;
  }));
  tasks.quit();
  tasks.after(0ms, note("after quit"));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "handed on", "second", "handed on"}));
}

}  // namespace
}  // namespace quil::audio
