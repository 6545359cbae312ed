#include "util/retry.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "util/log.hpp"

namespace quil::util {
namespace {

constexpr uint64_t kBackoffMaxU64 = std::numeric_limits<uint64_t>::max();

std::shared_ptr<spdlog::logger> retry_log() { return logger("quil::retry"); }

uint64_t saturating_add_u64(uint64_t a, uint64_t b) { return a > kBackoffMaxU64 - b ? kBackoffMaxU64 : a + b; }

}  // namespace

void sleep_for_real(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

uint64_t backoff_wait_ms(const RetryPolicy& policy, uint32_t attempt) {
  uint32_t doublings = std::min<uint32_t>(attempt, 16);
  uint64_t factor = uint64_t{1} << doublings;
  uint64_t base = policy.initial_delay_ms > kBackoffMaxU64 / factor ? kBackoffMaxU64 : policy.initial_delay_ms * factor;
  base = std::min(base, policy.max_delay_ms);
  uint64_t quarter = base / 4;
  // Unsigned arithmetic wraps modulo 2^64, as the jitter wants.
  uint64_t jitter = quarter == 0 ? 0 : (uint64_t{attempt} * 6364136223846793005ull + 1) % (2 * quarter);
  return std::min(saturating_add_u64(base - quarter, jitter), policy.max_delay_ms);
}

namespace detail {

void log_attempt_failed(uint32_t attempt, uint32_t max_attempts, std::string_view error, uint64_t wait_ms) {
  retry_log()->warn("Attempt {}/{} failed: {}. Retrying in {}ms...", attempt + 1, max_attempts, error, wait_ms);
}

void log_attempts_exhausted(uint32_t max_attempts, std::string_view error) {
  retry_log()->error("All {} attempts exhausted. Last error: {}", max_attempts, error);
}

}  // namespace detail
}  // namespace quil::util
