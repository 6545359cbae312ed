#include "translation/resample.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace quil::translation {
namespace {

std::vector<float> tone(double hz, double rate, size_t n, size_t offset = 0) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(offset + i) / rate));
  }
  return out;
}

struct ToneCase {
  const char* name;
  uint32_t in_rate;
  uint32_t out_rate;
  size_t chunk;
};

class ResamplerTone : public ::testing::TestWithParam<ToneCase> {};

// A tone through consecutive chunks comes out as the same tone at the new
// rate: the right pitch, the same loudness, no seam between chunks.
TEST_P(ResamplerTone, KeepsPitchLoudnessAndContinuityAcrossChunks) {
  const ToneCase c = GetParam();
  auto resampler = SincResampler::make_sinc_fixed_in(static_cast<double>(c.out_rate) / c.in_rate, c.chunk);
  ASSERT_TRUE(resampler.has_value());
  const double hz = 1'000.0;
  std::vector<float> out;
  std::vector<size_t> per_call;
  const size_t calls = static_cast<size_t>(c.in_rate) / c.chunk;  // about a second
  for (size_t k = 0; k < calls; ++k) {
    auto part = resampler->process_mono(tone(hz, c.in_rate, c.chunk, k * c.chunk));
    ASSERT_TRUE(part.has_value());
    per_call.push_back(part->size());
    out.insert(out.end(), part->begin(), part->end());
  }
  const double ratio = static_cast<double>(c.out_rate) / c.in_rate;
  const double expected_total = static_cast<double>(calls * c.chunk) * ratio;
  EXPECT_NEAR(static_cast<double>(out.size()), expected_total, 64 * ratio + 2);
  for (size_t k = 1; k < per_call.size(); ++k) EXPECT_NEAR(static_cast<double>(per_call[k]), c.chunk * ratio, 1.0);
  // Output sample n stands for input time n / out_rate: compare with the
  // ideal tone after the filter's first 128 input samples.
  const auto ideal = tone(hz, c.out_rate, out.size());
  const auto skip = static_cast<size_t>(128 * ratio) + 1;
  double worst = 0.0;
  for (size_t n = skip; n < out.size(); ++n) worst = std::max(worst, std::abs(double(out[n]) - ideal[n]));
  EXPECT_LT(worst, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Configurations, ResamplerTone,
                         ::testing::Values(ToneCase{"up_24k_to_48k", 24'000, 48'000, 2'400},
                                           ToneCase{"down_48k_to_24k", 48'000, 24'000, 480},
                                           ToneCase{"device_44k1_to_24k", 44'100, 24'000, 1'024},
                                           ToneCase{"device_16k_to_24k", 16'000, 24'000, 1'024},
                                           ToneCase{"device_24k_unchanged", 24'000, 24'000, 1'024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resampler, BuildsTheThreeConfigurationsWithTheirCutOffs) {
  auto from48 = make_resampler_to_openai(48'000);
  ASSERT_TRUE(from48.has_value());
  EXPECT_DOUBLE_EQ(from48->ratio(), 0.5);
  EXPECT_DOUBLE_EQ(from48->cutoff(), 0.475);
  EXPECT_EQ(from48->chunk(), 1'024u);
  auto from16 = make_resampler_to_openai(16'000);
  ASSERT_TRUE(from16.has_value());
  EXPECT_DOUBLE_EQ(from16->ratio(), 1.5);
  EXPECT_DOUBLE_EQ(from16->cutoff(), 0.95);
  EXPECT_EQ(make_resampler_48_to_24()->chunk(), 480u);
  EXPECT_EQ(make_resampler_24_to_48()->chunk(), 2'400u);
  EXPECT_DOUBLE_EQ(make_resampler_24_to_48()->ratio(), 2.0);
}

TEST(Resampler, RefusesRateZeroBadRatiosAndWrongChunkLengths) {
  auto zero = make_resampler_to_openai(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid sample rate: 0 Hz (must be > 0)");
  EXPECT_FALSE(SincResampler::make_sinc_fixed_in(0.0, 480).has_value());
  EXPECT_FALSE(SincResampler::make_sinc_fixed_in(std::nan(""), 480).has_value());
  EXPECT_FALSE(SincResampler::make_sinc_fixed_in(2.0, 0).has_value());
  auto r = make_resampler_48_to_24();
  auto wrong = r->process_mono(std::vector<float>(479, 0.0f));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "sinc resampler processing error: expected 480 input samples, got 479");
}

// An empty call neither yields samples nor moves the stream on.
TEST(Resampler, EmptyInputLeavesTheStreamUntouched) {
  auto a = make_resampler_48_to_24();
  auto b = make_resampler_48_to_24();
  const auto first = tone(440, 48'000, 480);
  const auto second = tone(440, 48'000, 480, 480);
  ASSERT_TRUE(a->process_mono(first).has_value());
  ASSERT_TRUE(b->process_mono(first).has_value());
  auto empty = b->process_mono({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*a->process_mono(second), *b->process_mono(second));
}

TEST(SampleConversion, FloatTo16BitClampsScalesAndTruncates) {
  const std::vector<std::pair<float, int16_t>> cases = {
      {1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767}, {-3.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {0.0f, 0}};
  for (const auto& [in, out] : cases) EXPECT_EQ(to_i16(in), out) << in;
  EXPECT_FLOAT_EQ(from_i16(32767), 1.0f);
}

TEST(SampleConversion, LittleEndianBytesIgnoreATrailingOddByte) {
  EXPECT_EQ(samples_from_le_bytes(std::vector<uint8_t>{0x01, 0x00, 0xFE, 0xFF, 0x7F}), (std::vector<int16_t>{1, -2}));
  EXPECT_EQ(samples_from_le_bytes(std::vector<uint8_t>(4'801, 0)).size(), 2'400u);
}

}  // namespace
}  // namespace quil::translation
