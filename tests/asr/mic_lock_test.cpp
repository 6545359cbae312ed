#include "asr/mic_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quil::asr::mic_lock_test {
namespace {

// What a dictation or translation session keeps while it runs.
struct StreamingSession {
  MicLockGuard lock;
};

TEST(MicStreamingLock, OneHolderAtATimeUntilTheGuardGoes) {
  auto first = acquire_mic_streaming_lock();
  ASSERT_TRUE(first.has_value());
  auto second = acquire_mic_streaming_lock();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Another mic streaming session is active (rt-translate or type mode)");
  first = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(acquire_mic_streaming_lock().has_value()) << "a temporary guard frees the lock at once";
  EXPECT_TRUE(acquire_mic_streaming_lock().has_value());
}

TEST(MicStreamingLock, MovingIntoASessionKeepsItAndEveryExitFreesIt) {
  {
    auto guard = acquire_mic_streaming_lock();
    ASSERT_TRUE(guard.has_value());
    StreamingSession session{std::move(*guard)};
    guard = std::unexpected(std::string("moved from"));
    EXPECT_FALSE(acquire_mic_streaming_lock().has_value()) << "the moved-from guard released nothing";
  }
  EXPECT_TRUE(acquire_mic_streaming_lock().has_value()) << "the session ended";

  try {
    auto guard = acquire_mic_streaming_lock();
    ASSERT_TRUE(guard.has_value());
    StreamingSession session{std::move(*guard)};
    throw std::runtime_error("capture failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(acquire_mic_streaming_lock().has_value()) << "an exception unwound the session";

  auto a = acquire_mic_streaming_lock();
  ASSERT_TRUE(a.has_value());
  StreamingSession session{std::move(*a)};
  auto& same = session.lock;
  session.lock = std::move(same);
  EXPECT_FALSE(acquire_mic_streaming_lock().has_value()) << "self-assignment keeps the lock";
}

TEST(MicStreamingLock, RacingThreadsGetOneGuard) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::optional<MicLockGuard>> guards(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        if (auto guard = acquire_mic_streaming_lock()) {
          ++winners;
          guards[i].emplace(std::move(*guard));
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    guards.clear();
    EXPECT_TRUE(acquire_mic_streaming_lock().has_value());
  }
}

}  // namespace
}  // namespace quil::asr::mic_lock_test
