#include "type_mode/samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/log_capture.hpp"

namespace quil::type_mode {
namespace {

TEST(VoiceSamples, DownmixAndConversions) {
  EXPECT_EQ(to_mono_i16(std::vector<int16_t>{-3, 2, 100, 200, 7}, 2), (std::vector<int16_t>{0, 150}));
  EXPECT_EQ(to_mono_i16(std::vector<int16_t>{5, -5}, 1), (std::vector<int16_t>{5, -5}));
  EXPECT_EQ(to_mono_f32(std::vector<float>{0.5f, 0.25f, 1.0f}, 2), (std::vector<float>{0.375f}));
  EXPECT_EQ(device_f32_to_i16(1.5f), 32767);
  EXPECT_EQ(device_f32_to_i16(-1.0f), -32767);
  EXPECT_EQ(nc_f32_to_i16(-1.0f), -32768);
  EXPECT_EQ(nc_f32_to_i16(i16_to_nc_f32(-12345)), -12345);
}

TEST(VoiceSamples, WhisperGainBendsLoudSamplesInsteadOfClipping) {
  quil::testing::LogCapture logs("quil::type_mode");
  std::vector<int16_t> untouched{9830, -9830, 100};
  EXPECT_EQ(apply_whisper_gain(untouched, 1.0f), 0u);
  EXPECT_EQ(untouched, (std::vector<int16_t>{9830, -9830, 100}));

  std::vector<int16_t> loud{9830, -9830, 100, 0};
  EXPECT_EQ(apply_whisper_gain(loud, 4.0f), 2u);
  EXPECT_EQ(loud, (std::vector<int16_t>{32531, -32531, 400, 0}));
  EXPECT_TRUE(logs.contains("apply_whisper_gain: soft-limited 2/4 samples (50.0%)"));
}

TEST(VoiceSamples, LevelReachesOneAtAnRmsOfTwoThousand) {
  struct Case {
    std::vector<int16_t> samples;
    float level;
  } cases[] = {{{}, 0.0f}, {{0, 0, 0}, 0.0f}, {{125, -125}, 0.5f}, {{2000, -2000}, 1.0f}, {{30000}, 1.0f}};
  for (const auto& c : cases) EXPECT_NEAR(audio_level(c.samples), c.level, 1e-6);
}

TEST(VoiceSamples, LinearFallbackInterpolatesOneBlock) {
  EXPECT_EQ(resample_i16_linear(std::vector<int16_t>{0, 100, 200}, 32000), (std::vector<int16_t>{0, 200}));
  EXPECT_EQ(resample_i16_linear(std::vector<int16_t>{0, 100, 200}, 16000), (std::vector<int16_t>{0, 100, 200}));
}

// Least-squares fit of a*sin + b*cos + c at frequency f to x (16 kHz); the
// largest deviation from it, relative to the fitted amplitude.
double tone_worst_deviation(std::span<const double> x, double f) {
  double s[3][3] = {}, r[3] = {};
  auto basis = [&](size_t n, int k) {
    double w = 2 * std::numbers::pi * f * static_cast<double>(n) / kVoiceRate;
    return k == 0 ? std::sin(w) : k == 1 ? std::cos(w) : 1.0;
  };
  for (size_t n = 0; n < x.size(); ++n) {
    for (int i = 0; i < 3; ++i) {
      r[i] += basis(n, i) * x[n];
      for (int j = 0; j < 3; ++j) s[i][j] += basis(n, i) * basis(n, j);
    }
  }
  // Gaussian elimination on the 3x3 normal equations.
  for (int i = 0; i < 3; ++i) {
    for (int k = i + 1; k < 3; ++k) {
      double m = s[k][i] / s[i][i];
      for (int j = 0; j < 3; ++j) s[k][j] -= m * s[i][j];
      r[k] -= m * r[i];
    }
  }
  double c[3];
  for (int i = 2; i >= 0; --i) {
    c[i] = r[i];
    for (int j = i + 1; j < 3; ++j) c[i] -= s[i][j] * c[j];
    c[i] /= s[i][i];
  }
  double amplitude = std::hypot(c[0], c[1]), worst = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    double fit = c[0] * basis(n, 0) + c[1] * basis(n, 1) + c[2];
    worst = std::max(worst, std::abs(x[n] - fit));
  }
  return worst / amplitude;
}

TEST(Resampler16k, AToneCrossesBufferEdgesWithoutADiscontinuity) {
  // Two seconds of a 1 kHz tone at 44.1 kHz, fed in 512-sample buffers.
  constexpr uint32_t kRate = 44'100;
  std::vector<int16_t> tone(2 * kRate);
  for (size_t n = 0; n < tone.size(); ++n) {
    tone[n] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * std::numbers::pi * 1000.0 * n / kRate)));
  }
  Resampler16k resampler(kRate);
  ASSERT_TRUE(resampler.sinc());
  std::vector<int16_t> out;
  for (size_t at = 0; at < tone.size(); at += 512) {
    resampler.process(std::span(tone).subspan(at, std::min<size_t>(512, tone.size() - at)), out);
  }
  resampler.flush(out);
  EXPECT_NEAR(static_cast<double>(out.size()), 2.0 * kVoiceRate, 2.0) << "nothing lost at the end";

  // Away from the run's start and end, the output is the tone: every
  // deviation below -60 dB of its amplitude.
  std::vector<double> middle(out.begin() + 1600, out.end() - 1600);
  const double worst = tone_worst_deviation(middle, 1000.0);
  EXPECT_LT(20 * std::log10(worst), -60.0) << "worst deviation " << 20 * std::log10(worst) << " dB";
}

TEST(Resampler16k, SixteenKilohertzPassesThrough) {
  Resampler16k same(kVoiceRate);
  std::vector<int16_t> out;
  same.process(std::vector<int16_t>{1, 2, 3}, out);
  same.flush(out);
  EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quil::type_mode
