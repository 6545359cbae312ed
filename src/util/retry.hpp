// Retrying an operation with exponential back-off.
//
// The waits grow from initial_delay_ms, doubling per failed attempt, capped
// at max_delay_ms, with a jitter that depends only on the attempt number,
// so a policy always waits the same: (2000, 15000, 3) waits 1501 ms after
// the first failure and 4006 ms after the second. The sleeper is the
// caller's, so tests never wait for real.
//
// Each failure but the last logs a warning "Attempt {n}/{max} failed:
// {error}. Retrying in {wait}ms..." and the last an error "All {max}
// attempts exhausted. Last error: {error}" (logger quil::retry). Error texts
// must therefore carry no secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quil::util {

struct RetryPolicy {
  uint64_t initial_delay_ms = 0;
  uint64_t max_delay_ms = 0;
  uint32_t max_attempts = 1;  // at least 1
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps on the calling thread.
void sleep_for_real(std::chrono::milliseconds wait);

// The wait after the failure of attempt number attempt (counted from 0).
uint64_t backoff_wait_ms(const RetryPolicy& policy, uint32_t attempt);

namespace detail {
void log_attempt_failed(uint32_t attempt, uint32_t max_attempts, std::string_view error, uint64_t wait_ms);
void log_attempts_exhausted(uint32_t max_attempts, std::string_view error);
}  // namespace detail

// Runs attempt until it succeeds or policy.max_attempts attempts failed;
// the first success, or the last attempt's error. Every error is retried.
template <class T>
std::expected<T, std::string> retry_with_backoff(const RetryPolicy& policy,
                                                 const std::function<std::expected<T, std::string>()>& attempt,
                                                 const Sleeper& sleep) {
  for (uint32_t n = 0;; ++n) {
    std::expected<T, std::string> result = attempt();
    if (result) return result;
    if (n + 1 >= policy.max_attempts) {
      detail::log_attempts_exhausted(policy.max_attempts, result.error());
      return result;
    }
    uint64_t wait = backoff_wait_ms(policy, n);
    detail::log_attempt_failed(n, policy.max_attempts, result.error(), wait);
    sleep(std::chrono::milliseconds(wait));
  }
}

}  // namespace quil::util
