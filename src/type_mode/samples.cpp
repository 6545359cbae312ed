#include "type_mode/samples.hpp"

#include <algorithm>
#include <cmath>

#include "util/log.hpp"

namespace quil::type_mode {
namespace {

constexpr float kSamplesKnee = 0.8f;
constexpr float kSamplesKneeRange = 1.0f - kSamplesKnee;  // 0.19999999 in single precision
constexpr double kSamplesFullScaleRms = 2000.0;

int16_t samples_round_clamp(float x) {
  float r = std::round(x);  // halves away from zero
  return static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

void samples_append_f32_as_i16(std::span<const float> in, std::vector<int16_t>& out) {
  out.reserve(out.size() + in.size());
  for (float x : in) out.push_back(samples_round_clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

std::vector<int16_t> to_mono_i16(std::span<const int16_t> interleaved, uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<int16_t> out(interleaved.size() / channels);
  for (size_t f = 0; f < out.size(); ++f) {
    int32_t sum = 0;
    for (uint16_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = static_cast<int16_t>(sum / channels);
  }
  return out;
}

std::vector<float> to_mono_f32(std::span<const float> interleaved, uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> out(interleaved.size() / channels);
  for (size_t f = 0; f < out.size(); ++f) {
    float sum = 0;
    for (uint16_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = sum / channels;
  }
  return out;
}

int16_t device_f32_to_i16(float x) { return audio::float_to_i16(x); }

float i16_to_nc_f32(int16_t x) { return static_cast<float>(x) / 32768.0f; }

int16_t nc_f32_to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::clamp(x * 32768.0f, -32768.0f, 32767.0f));
}

size_t apply_whisper_gain(std::span<int16_t> samples, float gain) {
  if (std::abs(gain - 1.0f) < 0.01f || samples.empty()) return 0;
  size_t bent = 0;
  for (int16_t& x : samples) {
    float e = static_cast<float>(x) / 32767.0f * gain;
    if (std::abs(e) > kSamplesKnee) {
      float mag = std::min(1.0f, kSamplesKnee + kSamplesKneeRange * std::tanh((std::abs(e) - kSamplesKnee) / kSamplesKneeRange));
      e = std::copysign(mag, e);
      ++bent;
    }
    x = samples_round_clamp(e * 32767.0f);
  }
  if (bent > 0) {
    util::logger("quil::type_mode")
        ->debug("apply_whisper_gain: soft-limited {}/{} samples ({:.1f}%) — consider reducing gain or enabling whisper "
                "mode only when needed",
                bent, samples.size(), 100.0 * static_cast<double>(bent) / static_cast<double>(samples.size()));
  }
  return bent;
}

float audio_level(std::span<const int16_t> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0;
  for (int16_t x : samples) sum += static_cast<double>(x) * x;
  double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  return static_cast<float>(std::min(1.0, std::pow(std::min(1.0, rms / kSamplesFullScaleRms), 0.25)));
}

std::vector<int16_t> resample_i16_linear(std::span<const int16_t> in, uint32_t rate) {
  std::vector<int16_t> out;
  const size_t n = in.size();
  if (n == 0 || rate == 0) return out;
  const double r = static_cast<double>(rate) / kVoiceRate;
  const size_t m = static_cast<size_t>(std::ceil(static_cast<double>(n) / r));
  for (size_t j = 0; j < m; ++j) {
    double p = static_cast<double>(j) * r;
    size_t i = static_cast<size_t>(std::floor(p));
    if (i + 1 < n) {
      double v = in[i] + (in[i + 1] - in[i]) * (p - static_cast<double>(i));
      out.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
    } else if (i == n - 1) {
      out.push_back(in[i]);
    }
  }
  return out;
}

Resampler16k::Resampler16k(uint32_t input_rate) : rate_(input_rate) {
  if (rate_ == kVoiceRate || rate_ == 0) return;
  auto made = audio::RateConverter::create(rate_, kVoiceRate);
  if (made) {
    sinc_ = std::move(*made);
    return;
  }
  util::logger("quil::type_mode")
      ->warn("resampler construction failed ({}); using linear resampling instead", made.error());
  linear_ = std::make_unique<audio::CaptureResampler>(rate_, kVoiceRate);
}

void Resampler16k::process(std::span<const int16_t> in, std::vector<int16_t>& out) {
  if (in.empty()) return;
  if (sinc_) {
    in_f32_.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) in_f32_[i] = static_cast<float>(in[i]) / 32767.0f;
    out_f32_.clear();
    sinc_->process(in_f32_, out_f32_);
    samples_append_f32_as_i16(out_f32_, out);
  } else if (linear_) {
    linear_out_.resize(linear_->max_output(in.size()));
    size_t made = linear_->process(in, linear_out_);
    out.insert(out.end(), linear_out_.begin(), linear_out_.begin() + static_cast<ptrdiff_t>(made));
  } else {
    out.insert(out.end(), in.begin(), in.end());
  }
}

void Resampler16k::flush(std::vector<int16_t>& out) {
  if (!sinc_) return;
  out_f32_.clear();
  sinc_->flush(out_f32_);
  samples_append_f32_as_i16(out_f32_, out);
}

}  // namespace quil::type_mode
