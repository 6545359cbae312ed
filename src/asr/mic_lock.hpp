// The live-microphone streaming lock: voice typing's dictation and the
// subtitle translation both stream the microphone to a cloud recogniser,
// and only one of them may do so at a time. A session takes the lock when
// it starts and keeps the guard for as long as it runs; destroying the
// guard frees the lock. Meeting recording, the virtual microphone and call
// translation do not take it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quil::asr {

inline constexpr std::string_view kMicLockBusy = "Another mic streaming session is active (rt-translate or type mode)";

// Owning one means owning the lock. Move-only; a moved-from guard owns nothing.
class MicLockGuard {
 public:
  MicLockGuard(MicLockGuard&& other) noexcept;
  MicLockGuard& operator=(MicLockGuard&& other) noexcept;
  MicLockGuard(const MicLockGuard&) = delete;
  MicLockGuard& operator=(const MicLockGuard&) = delete;
  ~MicLockGuard();

 private:
  friend std::expected<MicLockGuard, std::string> acquire_mic_streaming_lock();
  MicLockGuard() = default;
  void release();
  bool owns_ = true;
};

// Takes the process-wide lock without waiting; kMicLockBusy when a guard
// exists. One atomic instruction: callable from any thread or task.
std::expected<MicLockGuard, std::string> acquire_mic_streaming_lock();

}  // namespace quil::asr
