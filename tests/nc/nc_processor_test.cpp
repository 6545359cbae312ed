// The microphone cleaner against its parts run by hand: framing, the
// isolator's mix and the smoothing carried across calls.
#include "nc/nc_processor.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/embedding_models.hpp"
#include "support/temp_dir.hpp"

namespace quil::nc {
namespace {

std::vector<float> voice(size_t count) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 48'000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * 150 * t) + 0.1 * std::sin(2 * 3.14159265 * 900 * t));
  }
  return out;
}

// The same processing done with separate parts: d from the canceller, g
// from the isolator when there is one, the mix and the smoothing.
std::vector<float> by_hand(const std::vector<float>& in, VoiceIsolator* isolator) {
  NoiseCanceller canceller;
  std::vector<float> out;
  float previous = 0;
  for (size_t at = 0; at + kNcFrame <= in.size(); at += kNcFrame) {
    std::array<float, kNcFrame> x;
    for (size_t i = 0; i < kNcFrame; ++i) x[i] = in[at + i] * 32767.0f;
    auto d = canceller.process_frame(x);
    if (isolator != nullptr) {
      const auto g = isolator->process_frame(x);
      for (size_t i = 0; i < kNcFrame; ++i) {
        if (std::abs(x[i]) > 1.0f) d[i] *= 0.7f + 0.3f * std::clamp(g[i] / x[i], 0.0f, 1.0f);
      }
    }
    for (float v : d) out.push_back(previous = 0.85f * (v / 32767.0f) + 0.15f * previous);
  }
  return out;
}

TEST(NcProcessor, WholeFramesDenoisedAndSmoothedAcrossCalls) {
  const std::vector<float> in = voice(48'000);
  NcProcessor processor;
  EXPECT_FALSE(processor.has_isolator());
  std::vector<float> out;
  size_t at = 0;
  for (size_t size : {512u, 100u, 900u, 7u}) {
    processor.process(std::span<const float>(in.data() + at, size), out);
    at += size;
    EXPECT_EQ(out.size() % kNcFrame, 0u);
    EXPECT_EQ(out.size() + processor.pending(), at);
  }
  while (at + 333 <= in.size()) {
    processor.process(std::span<const float>(in.data() + at, 333), out);
    at += 333;
  }
  const std::vector<float> expected = by_hand(std::vector<float>(in.begin(), in.begin() + static_cast<ptrdiff_t>(out.size())), nullptr);
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-6f) << i;
}

TEST(NcProcessor, TheIsolatorHoldsTheDenoisedVoiceBack) {
  if (!testing::have_onnx_runtime()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup)";
  testing::TempDir dir;
  auto model = testing::make_embedding_model("tiny", dir.path());
  if (!model) GTEST_SKIP() << model.error();
  const std::vector<float> in = voice(48'000);
  std::vector<float> at_16k;
  for (size_t i = 0; i < in.size(); i += 3) at_16k.push_back(in[i]);
  ASSERT_TRUE(compute_and_save_enrollment(*model, at_16k, dir.path() / "voice.npy"));
  auto ours = VoiceIsolator::create(*model, dir.path() / "voice.npy");
  auto theirs = VoiceIsolator::create(*model, dir.path() / "voice.npy");
  ASSERT_TRUE(ours && theirs);

  NcProcessor processor(std::move(*ours));
  EXPECT_TRUE(processor.has_isolator());
  std::vector<float> out;
  processor.process(in, out);
  const std::vector<float> expected = by_hand(in, theirs->get());
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-6f) << i;
  // Before the first analysis the isolator is closed: the voice passes at 0.7.
  NcProcessor plain;
  std::vector<float> open;
  plain.process(std::span<const float>(in.data(), 10 * kNcFrame), open);
  EXPECT_NEAR(out[4'000], 0.7f * open[4'000] + 0.15f * (out[3'999] - 0.7f * open[3'999]), 2e-3f);
}

}  // namespace
}  // namespace quil::nc
