// NcProcessor: the microphone cleaner of voice typing and plain meeting
// recordings. Mono 48 kHz floats in [-1, 1] go in as they come; whole
// 10 ms frames come out, denoised, held back where the voice isolator
// finds another speaker, and lightly smoothed; the remainder waits for the
// next call.
//
// Not thread-safe: callers keep it behind their own lock.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "nc/noise_canceller.hpp"
#include "nc/voice_isolator.hpp"

namespace quil::nc {

class NcProcessor {
 public:
  // Without an isolator it only cancels noise.
  explicit NcProcessor(std::unique_ptr<VoiceIsolator> isolator = nullptr);
  ~NcProcessor();

  // Appends to out the processed whole frames (a multiple of 480 samples,
  // possibly none). Per frame, on the 16-bit scale: the canceller's output
  // d; with an isolator, also its output g on the same input x, and where
  // |x| > 1, d is scaled by 0.7 + 0.3 * clamp(g / x, 0, 1). Each sample
  // then becomes y = 0.85 * d / 32767 + 0.15 * (the previous y).
  void process(std::span<const float> samples, std::vector<float>& out);

  bool has_isolator() const { return isolator_ != nullptr; }
  size_t pending() const { return pending_.size(); }

 private:
  NoiseCanceller canceller_;
  std::unique_ptr<VoiceIsolator> isolator_;
  std::vector<float> pending_;
  float previous_ = 0.0f;
};

}  // namespace quil::nc
