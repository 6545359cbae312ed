#include "audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "nc/enrollment.hpp"
#include "nc/nc_processor.hpp"
#include "util/base64.hpp"

namespace quil::audio {

CaptureResampler::CaptureResampler(uint32_t source_rate, uint32_t target_rate)
    : source_rate_(std::max<uint32_t>(source_rate, 1)), target_rate_(std::max<uint32_t>(target_rate, 1)) {}

size_t CaptureResampler::max_output(size_t n) const {
  return static_cast<size_t>((static_cast<uint64_t>(n) + 1) * target_rate_ / source_rate_) + 2;
}

template <class Sample>
size_t CaptureResampler::run(std::span<const Sample> in, std::span<Sample> out) {
  if (source_rate_ == target_rate_) {
    std::copy(in.begin(), in.end(), out.begin());
    return in.size();
  }
  if (in.empty()) return 0;
  // x = [held sample (when there is one)] + in; positions count from x[0].
  const size_t offset = has_held_ ? 1 : 0;
  const size_t length = in.size() + offset;
  auto at = [&](size_t k) { return k < offset ? held_ : static_cast<double>(in[k - offset]); };
  size_t written = 0;
  while (true) {
    const uint64_t k = position_ / target_rate_;
    if (k + 1 >= length) break;
    const uint64_t fraction = position_ % target_rate_;
    const double a = at(k);
    const double b = at(k + 1);
    const double value = a + (b - a) * static_cast<double>(fraction) / static_cast<double>(target_rate_);
    if constexpr (std::is_same_v<Sample, int16_t>) {
      out[written++] = static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
    } else {
      out[written++] = static_cast<Sample>(value);
    }
    position_ += source_rate_;
  }
  // The next buffer's x starts at this buffer's last sample.
  position_ -= (length - 1) * target_rate_;
  held_ = static_cast<double>(in.back());
  has_held_ = true;
  return written;
}

size_t CaptureResampler::process(std::span<const int16_t> in, std::span<int16_t> out) { return run(in, out); }
size_t CaptureResampler::process(std::span<const float> in, std::span<float> out) { return run(in, out); }

namespace {

// A lock the processor's user waits for; the audio thread is the only
// caller in practice, so it is never held long.
class LockedNcProcessor final : public NoiseProcessor {
 public:
  explicit LockedNcProcessor(std::unique_ptr<nc::VoiceIsolator> isolator) : processor_(std::move(isolator)) {}
  void process_48k(std::span<const float> in, std::vector<float>& out) override {
    std::lock_guard lock(mutex_);
    processor_.process(in, out);
  }

 private:
  std::mutex mutex_;
  nc::NcProcessor processor_;
};

}  // namespace

std::atomic<bool>& nc_enabled() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

std::shared_ptr<NoiseProcessor> create_nc_processor() {
  if (!nc_enabled().load()) return nullptr;
  // The isolator (and its model) is loaded once per capture, never per frame.
  return std::make_shared<LockedNcProcessor>(nc::voice_isolation_enabled().load() ? nc::load_voice_isolator() : nullptr);
}

int16_t float_to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

MicConverter::MicConverter(uint16_t channels, uint32_t sample_rate, std::shared_ptr<NoiseProcessor> denoiser)
    : channels_(std::max<uint16_t>(channels, 1)),
      sample_rate_(sample_rate),
      denoiser_(sample_rate == 48'000 ? std::move(denoiser) : nullptr),
      resampler_(sample_rate) {}

std::span<const int16_t> MicConverter::convert_f32(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / channels_;
  if (mono_f32_.size() < frames) mono_f32_.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (size_t c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
    mono_f32_[f] = channels_ == 1 ? sum : sum / static_cast<float>(channels_);
  }
  std::span<const float> mono(mono_f32_.data(), frames);
  if (denoiser_) {
    denoised_.clear();
    denoiser_->process_48k(mono, denoised_);
    mono = denoised_;
  }
  if (mono_i16_.size() < mono.size()) mono_i16_.resize(mono.size());
  std::transform(mono.begin(), mono.end(), mono_i16_.begin(), float_to_i16);
  return resample({mono_i16_.data(), mono.size()});
}

std::span<const int16_t> MicConverter::convert_i16(std::span<const int16_t> interleaved) {
  if (channels_ == 1) return resample(interleaved);
  const size_t frames = interleaved.size() / channels_;
  if (mono_i16_.size() < frames) mono_i16_.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    int32_t sum = 0;
    for (size_t c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
    mono_i16_[f] = static_cast<int16_t>(sum / static_cast<int32_t>(channels_));
  }
  return resample({mono_i16_.data(), frames});
}

std::span<const int16_t> MicConverter::resample(std::span<const int16_t> mono) {
  const size_t room = resampler_.max_output(mono.size());
  if (out_.size() < room) out_.resize(room);
  return {out_.data(), resampler_.process(mono, out_)};
}

std::string pcm_i16_to_base64(std::span<const int16_t> samples) {
  if (samples.empty()) return {};
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t sample : samples) {
    const auto bits = static_cast<uint16_t>(sample);
    bytes.push_back(static_cast<char>(bits & 0xff));
    bytes.push_back(static_cast<char>(bits >> 8));
  }
  return util::base64_encode(bytes);
}

}  // namespace quil::audio
