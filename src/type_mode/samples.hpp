// The per-buffer steps of voice typing's microphone: down-mix to mono,
// conversions between float and 16-bit samples, the whisper gain, the
// level meter and the conversion to 16 kHz.
//
// The conversion to 16 kHz is one converter per capture run
// (Resampler16k): its filter history, its fractional position and any
// input it still holds carry from one device buffer to the next, so
// buffer edges leave no clicks and the end of a run, flushed, loses no
// tail. The functions are pure and run in the audio callback.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/convert.hpp"
#include "audio/rate_converter.hpp"

namespace quil::type_mode {

inline constexpr uint32_t kVoiceRate = 16'000;

// Each whole frame becomes one sample (a trailing partial frame is
// dropped): the 32-bit sum of its channels divided by the channel count,
// truncated toward zero. One channel is copied.
std::vector<int16_t> to_mono_i16(std::span<const int16_t> interleaved, uint16_t channels);
// The same with the mean of the channels.
std::vector<float> to_mono_f32(std::span<const float> interleaved, uint16_t channels);

// Float device samples: clamp to [-1, 1], times 32767, truncated.
int16_t device_f32_to_i16(float x);
// Around noise cancelling on a 16-bit device: x / 32768 there, and back
// x * 32768 clamped to the 16-bit range, truncated.
float i16_to_nc_f32(int16_t x);
int16_t nc_f32_to_i16(float x);

// Applies gain in place (nothing when |gain - 1| < 0.01): e = x / 32767 *
// gain; |e| above 0.8 is bent softly toward 1 instead of clipping
// (0.8 + k tanh((|e| - 0.8) / k), k = 0.2); written back rounded. Logs
// at debug level how many samples were bent. Returns that count.
size_t apply_whisper_gain(std::span<int16_t> samples, float gain);

// The meter's level from 0 to 1: min(1, rms / 2000) ^ 0.25; 0 for no
// samples.
float audio_level(std::span<const int16_t> samples);

// Linear interpolation to 16 kHz of one block on its own (output length
// ceil(n / (rate / 16000))), for callers with a single block.
std::vector<int16_t> resample_i16_linear(std::span<const int16_t> in, uint32_t rate);

// One capture run's converter to 16 kHz: windowed-sinc (soxr, high
// quality), or when that cannot be made, linear interpolation whose
// position carries across buffers. At 16 kHz it copies.
class Resampler16k {
 public:
  explicit Resampler16k(uint32_t input_rate);
  // Appends the 16 kHz samples ready after this buffer; the filter holds
  // back a few milliseconds until flush().
  void process(std::span<const int16_t> in, std::vector<int16_t>& out);
  // Appends what the filter still holds (the end of the run).
  void flush(std::vector<int16_t>& out);
  bool sinc() const { return sinc_ != nullptr; }

 private:
  uint32_t rate_;
  std::unique_ptr<audio::RateConverter> sinc_;
  std::unique_ptr<audio::CaptureResampler> linear_;
  std::vector<float> in_f32_, out_f32_;
  std::vector<int16_t> linear_out_;
};

}  // namespace quil::type_mode
