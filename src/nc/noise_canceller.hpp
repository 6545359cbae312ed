// NoiseCanceller: removes steady background noise from a mono 48 kHz
// stream, one 10 ms frame (480 samples) at a time. Samples are floats on
// the 16-bit scale (about -32768 to 32767), in and out.
//
// The filter keeps its noise estimate from frame to frame, so one canceller
// serves one continuous stream; a new stream wants a new canceller. It
// needs a few hundred milliseconds to learn the noise.
//
// Not thread-safe: one thread at a time (callers keep it behind their own
// lock). process_frame allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace quil::nc {

inline constexpr size_t kNcFrame = 480;      // samples per frame
inline constexpr unsigned kNcRate = 48'000;  // Hz

class NoiseCanceller {
 public:
  NoiseCanceller();
  ~NoiseCanceller();
  NoiseCanceller(const NoiseCanceller&) = delete;
  NoiseCanceller& operator=(const NoiseCanceller&) = delete;

  // Denoises one frame; out may be the same memory as in.
  void process_frame(std::span<const float, kNcFrame> in, std::span<float, kNcFrame> out);
  std::array<float, kNcFrame> process_frame(std::span<const float, kNcFrame> in);

 private:
  struct State;
  State* state_;
};

}  // namespace quil::nc
