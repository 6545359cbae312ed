// The microphone's conversion chain: interleaved device buffers at the
// device's rate become 16 kHz mono signed 16-bit chunks.
//
// Down-mix: each whole frame becomes the mean of its channels (float sum /
// channels; 16-bit: 32-bit integer sum / channels, truncated toward zero);
// an incomplete trailing frame is dropped. Float to 16-bit: clamp to
// [-1, 1], times 32767, truncated toward zero; NaN becomes 0.
//
// Resampling is linear interpolation whose position carries from buffer to
// buffer as an exact fraction, so a track holds exactly as many samples as
// the time it covers (within one sample), however the device cuts its
// buffers. A chunk can therefore be one sample longer or shorter than its
// neighbours.
#pragma once

#include <string>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quil::audio {

inline constexpr uint32_t kTrackRate = 16'000;  // every track: 16 kHz mono 16-bit

// Linear resampler of one stream. Not thread-safe; one per stream.
class CaptureResampler {
 public:
  CaptureResampler(uint32_t source_rate, uint32_t target_rate = kTrackRate);
  // Most samples process() yields for n input samples.
  size_t max_output(size_t n) const;
  // Resamples the stream's next buffer into out (at least max_output(in)
  // long) and returns how many samples it wrote. The last input sample
  // may wait for the next buffer, the one it is interpolated towards.
  size_t process(std::span<const int16_t> in, std::span<int16_t> out);
  // The same for float samples (not clamped). One stream keeps to one type.
  size_t process(std::span<const float> in, std::span<float> out);

 private:
  template <class Sample>
  size_t run(std::span<const Sample> in, std::span<Sample> out);
  uint64_t source_rate_;
  uint64_t target_rate_;
  uint64_t position_ = 0;  // next output's place, in 1/target_rate source samples, from the first held sample
  bool has_held_ = false;
  double held_ = 0;        // the previous buffer's last sample
};

// Noise cancelling of a 48 kHz mono stream, for the plain recording's
// float microphone. process_48k answers whole frames of 480 samples and
// keeps the remainder for the next call.
class NoiseProcessor {
 public:
  virtual ~NoiseProcessor() = default;
  virtual void process_48k(std::span<const float> in, std::vector<float>& out) = 0;
};

// The process-wide noise-cancelling switch (off until set; read when a
// recording starts).
std::atomic<bool>& nc_enabled();

// The noise-cancelling processor for a new capture (the noise canceller of
// nc/nc_processor.hpp behind a lock, with the enrolled voice's isolator
// when voice isolation is switched on and can be loaded), or nullptr when
// the switch is off.
std::shared_ptr<NoiseProcessor> create_nc_processor();

// One stream's whole chain. After the first buffers of the largest size the
// stream delivers it allocates nothing (unless the denoiser does).
class MicConverter {
 public:
  MicConverter(uint16_t channels, uint32_t sample_rate, std::shared_ptr<NoiseProcessor> denoiser = nullptr);
  // The 16 kHz mono chunk of one buffer; valid until the next call.
  // Only float buffers at exactly 48,000 Hz are denoised.
  std::span<const int16_t> convert_f32(std::span<const float> interleaved);
  std::span<const int16_t> convert_i16(std::span<const int16_t> interleaved);

 private:
  std::span<const int16_t> resample(std::span<const int16_t> mono);
  uint16_t channels_;
  uint32_t sample_rate_;
  std::shared_ptr<NoiseProcessor> denoiser_;
  CaptureResampler resampler_;
  std::vector<float> mono_f32_, denoised_;
  std::vector<int16_t> mono_i16_, out_;
};

// clamp(x, -1, 1) * 32767 truncated toward zero; NaN gives 0.
int16_t float_to_i16(float x);

// 16-bit samples as little-endian PCM bytes in standard base64 (what the
// realtime speech services take in their JSON messages); "" for none.
std::string pcm_i16_to_base64(std::span<const int16_t> samples);

}  // namespace quil::audio
