// The noise canceller by its effect on a noisy fixture: steady noise is
// pushed down, a voice over it comes through.
#include "nc/noise_canceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace quil::nc {
namespace {

constexpr size_t kRate = kNcRate;

// A voiced sound: a 140 Hz buzz with falling harmonics, in bursts of
// 300 ms every 500 ms after a 1.5 s lead-in of noise alone.
bool voiced_at(size_t i) {
  const size_t ms = i * 1000 / kRate;
  return ms >= 1'500 && (ms - 1'500) % 500 < 300;
}

struct NoisyFixture {
  std::vector<float> clean, noisy;
};

NoisyFixture noisy_voice(double seconds) {
  NoisyFixture f;
  const size_t n = static_cast<size_t>(seconds * kRate) / kNcFrame * kNcFrame;
  f.clean.resize(n);
  f.noisy.resize(n);
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 600.0f);
  for (size_t i = 0; i < n; ++i) {
    double voice = 0;
    if (voiced_at(i)) {
      for (int h = 1; h <= 12; ++h) voice += 3'000.0 / h * std::sin(2 * std::numbers::pi * 140.0 * h * i / kRate);
    }
    f.clean[i] = static_cast<float>(voice);
    f.noisy[i] = static_cast<float>(voice) + noise(random);
  }
  return f;
}

std::vector<float> cancel(const std::vector<float>& in) {
  NoiseCanceller canceller;
  std::vector<float> out(in.size());
  for (size_t at = 0; at < in.size(); at += kNcFrame) {
    canceller.process_frame(std::span<const float, kNcFrame>(in.data() + at, kNcFrame),
                            std::span<float, kNcFrame>(out.data() + at, kNcFrame));
  }
  return out;
}

// Energy over the samples after `from` whose voicing (with a 50 ms margin
// either side of each burst) matches `voiced`.
double energy(const std::vector<float>& x, size_t from, bool voiced) {
  const size_t margin = kRate / 20;
  double sum = 0;
  for (size_t i = from; i + margin < x.size(); ++i) {
    const bool near_voice = voiced_at(i) || voiced_at(i + margin) || (i >= margin && voiced_at(i - margin));
    const bool inside = voiced_at(i) && voiced_at(i + margin) && i >= margin && voiced_at(i - margin);
    if (voiced ? inside : !near_voice) sum += static_cast<double>(x[i]) * x[i];
  }
  return sum;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

TEST(NoiseCanceller, PushesSteadyNoiseDownAndKeepsTheVoice) {
  const NoisyFixture f = noisy_voice(6.0);
  const std::vector<float> out = cancel(f.noisy);
  const size_t settled = kRate;  // the filter has learnt the noise after a second

  const double noise_drop = db(energy(f.noisy, settled, false) / energy(out, settled, false));
  EXPECT_GE(noise_drop, 10.0) << "noise between the bursts";

  const double voice_change = db(energy(out, settled, true) / energy(f.clean, settled, true));
  EXPECT_GT(voice_change, -3.0) << "the voice keeps its level";
  // What comes out during the bursts is the voice, not the noise: the
  // output matches the clean voice, allowing for the filter's delay.
  double best = -1;
  for (size_t lag = 0; lag <= 2 * kNcFrame; ++lag) {
    double dot = 0, out_sq = 0, clean_sq = 0;
    for (size_t i = settled; i + lag < out.size(); ++i) {
      if (!voiced_at(i)) continue;
      dot += static_cast<double>(out[i + lag]) * f.clean[i];
      out_sq += static_cast<double>(out[i + lag]) * out[i + lag];
      clean_sq += static_cast<double>(f.clean[i]) * f.clean[i];
    }
    best = std::max(best, dot / std::sqrt(out_sq * clean_sq));
  }
  EXPECT_GT(best, 0.9);
}

TEST(NoiseCanceller, SilenceStaysSilentAndOutputStaysInRange) {
  NoiseCanceller canceller;
  std::array<float, kNcFrame> zeros{};
  for (int i = 0; i < 50; ++i) {
    for (float v : canceller.process_frame(zeros)) EXPECT_EQ(v, 0.0f);
  }
  std::array<float, kNcFrame> wild{};
  for (size_t i = 0; i < kNcFrame; ++i) wild[i] = i % 3 == 0 ? 1e9f : (i % 3 == 1 ? -1e9f : NAN);
  for (float v : canceller.process_frame(wild)) {
    EXPECT_FALSE(std::isnan(v));
    EXPECT_LE(std::abs(v), 32768.0f);
  }
}

}  // namespace
}  // namespace quil::nc
