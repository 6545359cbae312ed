#include "translation/resample.hpp"

#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace quil::translation {
namespace {

constexpr size_t kTaps = 128;
constexpr size_t kHalf = kTaps / 2;  // look-ahead and history, in input samples
constexpr size_t kPhases = 256;
constexpr double kCutoff = 0.95;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Squared Blackman-Harris over the filter's span; u runs 0..1 across it.
double window(double u) {
  const double w = 2.0 * std::numbers::pi * u;
  const double bh = 0.35875 - 0.48829 * std::cos(w) + 0.14128 * std::cos(2 * w) - 0.01168 * std::cos(3 * w);
  return bh * bh;
}

}  // namespace

std::string ResampleError::message() const {
  switch (kind) {
    case Kind::Construction: return fmt::format("sinc resampler construction error: {}", text);
    case Kind::Processing: return fmt::format("sinc resampler processing error: {}", text);
    case Kind::InvalidRate: return fmt::format("invalid sample rate: {} Hz (must be > 0)", rate);
  }
  return text;
}

struct SincResampler::State {
  double ratio = 1.0;
  double step = 1.0;  // input samples per output sample
  double cutoff = kCutoff;
  size_t chunk = 0;
  // phases[p][k]: the filter at the distance (p / 256) + 63 - k between the
  // output position and input sample k of the 128 around it; p = 256 closes
  // the last interval.
  std::vector<std::array<float, kTaps>> phases;
  // Input not yet behind the filter; history[0] is the oldest kept sample.
  std::vector<float> history;
  double position = 0.0;  // of the next output sample, in history's indices
};

SincResampler::SincResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
SincResampler::~SincResampler() = default;
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;

double SincResampler::ratio() const { return state_->ratio; }
double SincResampler::cutoff() const { return state_->cutoff; }
size_t SincResampler::chunk() const { return state_->chunk; }

std::expected<SincResampler, ResampleError> SincResampler::make_sinc_fixed_in(double ratio, size_t chunk) {
  if (!std::isfinite(ratio) || ratio <= 0.0) {
    return std::unexpected(ResampleError{ResampleError::Kind::Construction, fmt::format("invalid ratio {}", ratio)});
  }
  if (chunk == 0) {
    return std::unexpected(ResampleError{ResampleError::Kind::Construction, "chunk size must be > 0"});
  }
  auto state = std::make_unique<State>();
  state->ratio = ratio;
  state->step = 1.0 / ratio;
  state->cutoff = ratio < 1.0 ? kCutoff * ratio : kCutoff;
  state->chunk = chunk;
  state->phases.resize(kPhases + 1);
  for (size_t p = 0; p <= kPhases; ++p) {
    for (size_t k = 0; k < kTaps; ++k) {
      const double distance = static_cast<double>(p) / kPhases + static_cast<double>(kHalf - 1) - static_cast<double>(k);
      const double u = (distance + static_cast<double>(kHalf)) / static_cast<double>(kTaps);
      state->phases[p][k] = static_cast<float>(state->cutoff * sinc(state->cutoff * distance) * window(u));
    }
  }
  // Silence before the stream, so the first output sample lines up with the
  // first input sample.
  state->history.assign(kHalf - 1, 0.0f);
  state->history.reserve(kHalf + chunk + kTaps);
  state->position = static_cast<double>(kHalf - 1);
  return SincResampler(std::move(state));
}

std::expected<std::vector<float>, ResampleError> SincResampler::process_mono(std::span<const float> samples) {
  if (samples.empty()) return std::vector<float>{};
  State& s = *state_;
  if (samples.size() != s.chunk) {
    return std::unexpected(ResampleError{ResampleError::Kind::Processing,
                                         fmt::format("expected {} input samples, got {}", s.chunk, samples.size())});
  }
  s.history.insert(s.history.end(), samples.begin(), samples.end());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(static_cast<double>(s.chunk) * s.ratio) + 2);
  for (;;) {
    const auto index = static_cast<size_t>(s.position);
    if (index + kHalf >= s.history.size()) break;
    const double phase = (s.position - static_cast<double>(index)) * kPhases;
    const auto p = static_cast<size_t>(phase);
    const float frac = static_cast<float>(phase - static_cast<double>(p));
    const float* in = s.history.data() + index - (kHalf - 1);
    const auto& a = s.phases[p];
    const auto& b = s.phases[p + 1];
    float dot_a = 0.0f;
    float dot_b = 0.0f;
    for (size_t k = 0; k < kTaps; ++k) {
      dot_a += a[k] * in[k];
      dot_b += b[k] * in[k];
    }
    out.push_back(dot_a + (dot_b - dot_a) * frac);
    s.position += s.step;
  }
  // Keep only what the next output sample's filter still reaches.
  const auto first_needed = static_cast<size_t>(s.position) - (kHalf - 1);
  s.history.erase(s.history.begin(), s.history.begin() + static_cast<std::ptrdiff_t>(first_needed));
  s.position -= static_cast<double>(first_needed);
  return out;
}

std::expected<SincResampler, ResampleError> make_resampler_to_openai(uint32_t input_rate) {
  if (input_rate == 0) return std::unexpected(ResampleError{ResampleError::Kind::InvalidRate, {}, 0});
  return SincResampler::make_sinc_fixed_in(static_cast<double>(kServiceRate) / input_rate, 1'024);
}

std::expected<SincResampler, ResampleError> make_resampler_48_to_24() {
  return SincResampler::make_sinc_fixed_in(0.5, 480);
}

std::expected<SincResampler, ResampleError> make_resampler_24_to_48() {
  return SincResampler::make_sinc_fixed_in(2.0, 2'400);
}

int16_t to_i16(float sample) {
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<int16_t>(clamped * 32767.0f);
}

std::vector<int16_t> to_i16(std::span<const float> samples) {
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (float sample : samples) out.push_back(to_i16(sample));
  return out;
}

std::vector<int16_t> samples_from_le_bytes(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  }
  return out;
}

}  // namespace quil::translation
