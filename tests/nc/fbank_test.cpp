// The filterbank against a direct evaluation of its definition: the
// 512-point spectrum summed term by term in double precision.
#include "nc/fbank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace quil::nc {
namespace {

// Half a second of speech-band tones over broadband noise at 16 kHz, so
// every band holds energy.
std::vector<float> tones_over_noise(size_t count) {
  std::mt19937 random(7);
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    const double noise = (static_cast<double>(random()) / 4294967295.0 - 0.5) * 0.2;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 1'750 * t) + noise);
  }
  return samples;
}

// The definition, evaluated directly: window, 512-point DFT term by term,
// triangular mel filters, natural log.
std::vector<double> direct_fbank(const std::vector<float>& samples, size_t frame) {
  const FbankLayout layout = fbank_layout(16'000);
  std::vector<double> x(512, 0.0);
  for (size_t i = 0; i < layout.frame_length; ++i) {
    x[i] = static_cast<double>(samples[frame * layout.frame_shift + i]) * 32768.0 * layout.window[i];
  }
  std::vector<double> power(257);
  for (size_t k = 0; k < 257; ++k) {
    double re = 0, im = 0;
    for (size_t n = 0; n < 512; ++n) {
      const double theta = static_cast<double>(n) * (-2.0 * std::numbers::pi * static_cast<double>(k)) / 512.0;
      re += x[n] * std::cos(theta);
      im += x[n] * std::sin(theta);
    }
    power[k] = re * re + im * im;
  }
  std::vector<double> row(kFbankBands);
  for (size_t m = 0; m < kFbankBands; ++m) {
    const double l = layout.edge_bins[m], c = layout.edge_bins[m + 1], r = layout.edge_bins[m + 2];
    double energy = 0;
    for (size_t k = 0; k < 257; ++k) {
      const double kk = static_cast<double>(k);
      if (kk >= l && kk < c) energy += power[k] * (kk - l) / (c - l);
      if (kk >= c && kk < r) energy += power[k] * (r - kk) / (r - c);
    }
    row[m] = std::log(energy + 1e-6);
  }
  return row;
}

TEST(Fbank, MatchesTheDirectTransformOnEveryFrame) {
  const std::vector<float> samples = tones_over_noise(8'000);
  const Fbank features = compute_fbank(samples, 16'000);
  ASSERT_EQ(features.rows, 48u);
  double worst = 0;
  for (size_t t = 0; t < features.rows; ++t) {
    const std::vector<double> expected = direct_fbank(samples, t);
    for (size_t m = 0; m < kFbankBands; ++m) {
      if (m == 2) continue;  // band 2 has no weight: checked below
      worst = std::max(worst, std::abs(static_cast<double>(features.row(t)[m]) - expected[m]));
    }
  }
  EXPECT_LE(worst, 1e-4);
}

TEST(Fbank, RowCountFollowsWholeFrames) {
  const struct {
    size_t samples;
    size_t rows;
  } cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16'000, 98}};
  for (const auto& c : cases) {
    const Fbank features = compute_fbank(std::vector<float>(c.samples, 0.1f), 16'000);
    EXPECT_EQ(features.rows, c.rows) << c.samples << " samples";
    EXPECT_EQ(features.values.size(), c.rows * kFbankBands);
  }
  EXPECT_EQ(compute_fbank(std::vector<float>(1'000, 0.1f), 99).rows, 0u) << "rates below 100 Hz are refused";
}

TEST(Fbank, SilenceAndTheEmptyBandGiveTheFloor) {
  const float floor = std::log(1e-6f);
  const Fbank silence = compute_fbank(std::vector<float>(800, 0.0f), 16'000);
  for (float v : silence.values) EXPECT_FLOAT_EQ(v, floor);
  const Fbank loud = compute_fbank(tones_over_noise(4'000), 16'000);
  for (size_t t = 0; t < loud.rows; ++t) EXPECT_FLOAT_EQ(loud.row(t)[2], floor) << "frame " << t;
}

TEST(Fbank, LayoutAtSixteenKilohertz) {
  const FbankLayout layout = fbank_layout(16'000);
  EXPECT_EQ(layout.frame_length, 400u);
  EXPECT_EQ(layout.frame_shift, 160u);
  ASSERT_EQ(layout.window.size(), 400u);
  EXPECT_EQ(layout.window.front(), 0.0f);
  EXPECT_NEAR(layout.window.back(), 0.0f, 1e-6f);
  ASSERT_EQ(layout.edge_bins.size(), 82u);
  const std::vector<uint32_t> first(layout.edge_bins.begin(), layout.edge_bins.begin() + 8);
  EXPECT_EQ(first, (std::vector<uint32_t>{0, 0, 1, 2, 2, 3, 4, 5}));
  const std::vector<uint32_t> last(layout.edge_bins.end() - 3, layout.edge_bins.end());
  EXPECT_EQ(last, (std::vector<uint32_t>{239, 247, 256}));
}

}  // namespace
}  // namespace quil::nc
