// The one resampling recipe of live translation: a windowed-sinc converter
// for one channel that takes a fixed number of input samples per call (its
// chunk) at a ratio fixed when it is built (output rate / input rate).
//
// Filter: 128 taps; cut-off 0.95 of the input's Nyquist frequency, times
// the ratio when the ratio is below 1; a squared Blackman-Harris window;
// 256 tabulated phases between two input samples, interpolated linearly.
// The read position and the input history carry over from call to call, so
// consecutive chunks are one continuous stream and the output count of one
// call varies around chunk x ratio. The filter's look-ahead (64 input
// samples) is not flushed: what is still inside it when a stream stops is
// lost.
//
// Three configurations are used:
//   ResamplerToOpenAi  any device rate -> 24 kHz, chunk 1,024
//   Resampler48To24    48 kHz -> 24 kHz, chunk 480 (one ring frame)
//   Resampler24To48    24 kHz -> 48 kHz, chunk 2,400 (100 ms)
//
// Not thread-safe: one owner at a time. process_mono allocates only its
// result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quil::translation {

inline constexpr uint32_t kServiceRate = 24'000;  // Hz, both ways of the service

struct ResampleError {
  enum class Kind { Construction, Processing, InvalidRate };
  Kind kind = Kind::Construction;
  std::string text;   // Construction, Processing
  uint32_t rate = 0;  // InvalidRate
  // "sinc resampler construction error: {}", "sinc resampler processing
  // error: {}", "invalid sample rate: {} Hz (must be > 0)".
  std::string message() const;
};

class SincResampler {
 public:
  // Errors (Construction): a ratio that is not a positive finite number,
  // or a chunk of 0.
  static std::expected<SincResampler, ResampleError> make_sinc_fixed_in(double ratio, size_t chunk);

  // Converts one chunk. An empty slice gives an empty result and changes
  // nothing; any other length than the chunk is refused (Processing).
  std::expected<std::vector<float>, ResampleError> process_mono(std::span<const float> samples);

  double ratio() const;
  double cutoff() const;  // relative to the input's Nyquist frequency
  size_t chunk() const;

  ~SincResampler();
  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;

 private:
  struct State;
  explicit SincResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// 24000 / rate with chunk 1,024. Errors: InvalidRate for 0, else as above.
std::expected<SincResampler, ResampleError> make_resampler_to_openai(uint32_t input_rate);
// 0.5 with chunk 480.
std::expected<SincResampler, ResampleError> make_resampler_48_to_24();
// 2.0 with chunk 2,400.
std::expected<SincResampler, ResampleError> make_resampler_24_to_48();

// The sample conversions of every translation path: float to 16-bit clamps
// to -1..1, multiplies by 32,767 and truncates toward zero; 16-bit to float
// divides by 32,767.
int16_t to_i16(float sample);
std::vector<int16_t> to_i16(std::span<const float> samples);
inline float from_i16(int16_t sample) { return static_cast<float>(sample) / 32767.0f; }
// Bytes read in pairs as little-endian 16-bit samples; a trailing odd byte
// is ignored.
std::vector<int16_t> samples_from_le_bytes(std::span<const uint8_t> bytes);

}  // namespace quil::translation
