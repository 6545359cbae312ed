#include "util/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"

namespace quil::util {
namespace {

TEST(Backoff, WaitsGrowDoubleAndStayUnderTheCap) {
  const RetryPolicy notes{.initial_delay_ms = 2000, .max_delay_ms = 15000, .max_attempts = 5};
  struct Case {
    RetryPolicy policy;
    uint32_t attempt;
    uint64_t wait;
  } cases[] = {
      {notes, 0, 1501},
      {notes, 1, 4006},
      {notes, 2, 8011},
      {notes, 3, 13650},
      {notes, 40, 15000},  // doubling stops at 2^16, the cap holds
      {{.initial_delay_ms = 3, .max_delay_ms = 100, .max_attempts = 2}, 0, 3},  // a quarter of 0: no jitter
      {{.initial_delay_ms = UINT64_MAX / 2, .max_delay_ms = 1000, .max_attempts = 2}, 5, 1000},  // overflow saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_wait_ms(c.policy, c.attempt), c.wait) << c.policy.initial_delay_ms << " #" << c.attempt;
  }
}

TEST(RetryWithBackoff, RetriesEveryErrorAndReturnsTheFirstSuccess) {
  testing::LogCapture logs("quil::retry");
  std::vector<std::chrono::milliseconds> waits;
  int calls = 0;
  std::function<std::expected<int, std::string>()> attempt = [&]() -> std::expected<int, std::string> {
    if (++calls < 3) return std::unexpected("boom " + std::to_string(calls));
    return 42;
  };
  auto got = retry_with_backoff<int>({2000, 15000, 3}, attempt, [&](auto wait) { waits.push_back(wait); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1501), std::chrono::milliseconds(4006)}));
  EXPECT_TRUE(logs.has("warning Attempt 1/3 failed: boom 1. Retrying in 1501ms...")) << logs.text();
  EXPECT_TRUE(logs.has("warning Attempt 2/3 failed: boom 2. Retrying in 4006ms...")) << logs.text();
  EXPECT_FALSE(logs.contains("exhausted"));
}

TEST(RetryWithBackoff, LastErrorAfterTheLastAttemptWithoutAFinalWait) {
  testing::LogCapture logs("quil::retry");
  int calls = 0;
  int sleeps = 0;
  std::function<std::expected<int, std::string>()> attempt = [&]() -> std::expected<int, std::string> {
    return std::unexpected("fail " + std::to_string(++calls));
  };
  auto got = retry_with_backoff<int>({2000, 15000, 3}, attempt, [&](auto) { ++sleeps; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "fail 3");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps, 2);
  EXPECT_TRUE(logs.has("error All 3 attempts exhausted. Last error: fail 3")) << logs.text();

  calls = 0;
  auto once = retry_with_backoff<int>({2000, 15000, 1}, attempt, [&](auto) { ++sleeps; });
  EXPECT_EQ(once.error(), "fail 1");
  EXPECT_EQ(sleeps, 2);
}

}  // namespace
}  // namespace quil::util
