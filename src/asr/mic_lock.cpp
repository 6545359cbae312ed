#include "asr/mic_lock.hpp"

#include <atomic>
#include <utility>

#include "util/log.hpp"

namespace quil::asr {
namespace {

std::atomic<bool> mic_streaming_locked{false};

}  // namespace

MicLockGuard::MicLockGuard(MicLockGuard&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}

MicLockGuard& MicLockGuard::operator=(MicLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

MicLockGuard::~MicLockGuard() { release(); }

void MicLockGuard::release() {
  if (!std::exchange(owns_, false)) return;
  mic_streaming_locked.exchange(false);
  util::logger("quil::asr::mic_lock")->debug("asr: mic streaming lock released");
}

std::expected<MicLockGuard, std::string> acquire_mic_streaming_lock() {
  bool expected = false;
  if (!mic_streaming_locked.compare_exchange_strong(expected, true)) return std::unexpected(std::string(kMicLockBusy));
  util::logger("quil::asr::mic_lock")->debug("asr: mic streaming lock acquired");
  return MicLockGuard();
}

}  // namespace quil::asr
