// The voice isolator's gate with a stand-in embedding model: the enrolled
// voice opens it, another voice and silence close it.
#include "nc/voice_isolator.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "nc/npy.hpp"
#include "support/embedding_models.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::nc {
namespace {

namespace fs = std::filesystem;

// Two voices with opposite spectra: a low buzz whose harmonics fall off,
// and a bright one with energy only above 2 kHz. Samples on the 16-bit
// scale at `rate` Hz.
float low_voice(size_t i, double rate) {
  double v = 0;
  for (int h = 1; h <= 8; ++h) v += 6'000.0 / h * std::sin(2 * std::numbers::pi * 130.0 * h * static_cast<double>(i) / rate);
  return static_cast<float>(v);
}
float bright_voice(size_t i, double rate) {
  double v = 0;
  for (int h = 5; h <= 14; ++h) v += 2'000.0 * std::sin(2 * std::numbers::pi * 450.0 * h * static_cast<double>(i) / rate);
  return static_cast<float>(v);
}

std::vector<float> at_16k(float (*voice)(size_t, double), size_t count) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = voice(i, 16'000.0) / 32768.0f;
  return out;
}

class VoiceIsolatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_onnx_runtime()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup)";
    auto model = testing::make_embedding_model("tiny", dir_.path());
    if (!model) GTEST_SKIP() << model.error();
    model_ = *model;
  }

  std::unique_ptr<VoiceIsolator> enrolled_on(float (*voice)(size_t, double)) {
    auto saved = compute_and_save_enrollment(model_, at_16k(voice, 48'000), enrollment_);
    EXPECT_TRUE(saved) << saved.error();
    auto isolator = VoiceIsolator::create(model_, enrollment_);
    EXPECT_TRUE(isolator) << isolator.error();
    return isolator ? std::move(*isolator) : nullptr;
  }

  // Feeds `frames` 10 ms frames of a voice at 48 kHz from sample `start`;
  // answers the output.
  static std::vector<float> feed(VoiceIsolator& isolator, float (*voice)(size_t, double), size_t frames,
                                 size_t start = 0, float scale = 1.0f) {
    std::vector<float> out;
    std::array<float, kNcFrame> frame{};
    for (size_t f = 0; f < frames; ++f) {
      for (size_t i = 0; i < kNcFrame; ++i) frame[i] = voice(start + f * kNcFrame + i, 48'000.0) * scale;
      const auto processed = isolator.process_frame(frame);
      out.insert(out.end(), processed.begin(), processed.end());
    }
    return out;
  }

  testing::TempDir dir_;
  fs::path model_;
  fs::path enrollment_ = dir_.path() / "voice.npy";
};

TEST_F(VoiceIsolatorTest, TheEnrolledVoiceOpensTheGateAndAnotherClosesIt) {
  auto isolator = enrolled_on(low_voice);
  ASSERT_TRUE(isolator);

  // Nothing is heard before the first analysis on the 25th frame.
  const std::vector<float> first = feed(*isolator, low_voice, 24);
  for (float v : first) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(isolator->target(), 0.0f);

  // The 25th frame finds the user: the target is the curve's value near
  // similarity 1, and the output stays silent until the gain passes 0.1.
  std::vector<float> opening = feed(*isolator, low_voice, 10, 24 * kNcFrame);
  EXPECT_NEAR(isolator->target(), 0.953f, 0.01f);
  size_t silent = 0;
  while (silent < opening.size() && opening[silent] == 0.0f) ++silent;
  EXPECT_GT(silent, 1'600u);
  EXPECT_LT(silent, 1'900u);

  const std::vector<float> open = feed(*isolator, low_voice, 200, 34 * kNcFrame);
  EXPECT_GT(isolator->gain(), 0.9f);
  const size_t at = open.size() - kNcFrame;
  EXPECT_NEAR(open[at + 100], low_voice(34 * kNcFrame + at + 100, 48'000.0) * isolator->gain(), 1.0f);

  // Someone else speaks: the target falls below the floor and, once the
  // gain follows, nothing passes.
  const std::vector<float> other = feed(*isolator, bright_voice, 300);
  EXPECT_LT(isolator->target(), 0.1f);
  for (size_t i = other.size() - 10 * kNcFrame; i < other.size(); ++i) ASSERT_EQ(other[i], 0.0f);
}

TEST_F(VoiceIsolatorTest, SilenceClosesTheGateWithoutTheModel) {
  auto isolator = enrolled_on(low_voice);
  ASSERT_TRUE(isolator);
  // A constant level of 0.0029 after decimation is silence; 0.00301 is not.
  const struct {
    float level;
    bool analysed;
  } cases[] = {{0.0029f, false}, {0.00301f, true}};
  for (const auto& c : cases) {
    auto fresh = VoiceIsolator::create(model_, enrollment_);
    ASSERT_TRUE(fresh);
    std::array<float, kNcFrame> frame;
    frame.fill(c.level * 32768.0f);
    for (int f = 0; f < 25; ++f) (*fresh)->process_frame(frame);
    EXPECT_EQ((*fresh)->target() > 0.0f, c.analysed) << c.level;
  }
}

TEST_F(VoiceIsolatorTest, EmbeddingsAreUnitLengthAndEnrolmentMatchesThem) {
  auto isolator = enrolled_on(low_voice);
  ASSERT_TRUE(isolator);
  auto embedding = isolator->compute_embedding(at_16k(low_voice, 48'000));
  ASSERT_TRUE(embedding) << embedding.error();
  ASSERT_EQ(embedding->size(), 192u);
  float norm = 0;
  for (float v : *embedding) norm += v * v;
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
  auto stored = load_npy_f32(enrollment_);
  ASSERT_TRUE(stored);
  for (size_t i = 0; i < stored->size(); ++i) EXPECT_NEAR((*stored)[i], (*embedding)[i], 1e-5f);
  struct stat info {};
  ASSERT_EQ(::stat(enrollment_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(isolator->compute_embedding(at_16k(low_voice, 399)).error(), "Audio too short for feature extraction");
  EXPECT_TRUE(isolator->compute_embedding(at_16k(low_voice, 400)));
}

// The embedder other features use gives what the gate computes, without an
// enrolment, and tells apart voices the gate tells apart.
TEST_F(VoiceIsolatorTest, TheSpeakerEmbedderGivesTheGatesEmbeddings) {
  auto isolator = enrolled_on(low_voice);
  ASSERT_TRUE(isolator);
  auto embed = open_speaker_embedder(model_);
  ASSERT_TRUE(embed) << embed.error();
  const auto window = at_16k(low_voice, 24'000);
  auto mine = (*embed)(window);
  auto gate = isolator->compute_embedding(window);
  ASSERT_TRUE(mine && gate);
  ASSERT_EQ(mine->size(), gate->size());
  for (size_t i = 0; i < mine->size(); ++i) EXPECT_NEAR((*mine)[i], (*gate)[i], 1e-6f);
  auto other = (*embed)(at_16k(bright_voice, 24'000));
  ASSERT_TRUE(other);
  float same = 0;
  for (size_t i = 0; i < mine->size(); ++i) same += (*mine)[i] * (*other)[i];
  EXPECT_LT(same, 0.99f);
  EXPECT_EQ((*embed)(at_16k(low_voice, 399)).error(), "Audio too short for feature extraction");
  EXPECT_EQ(open_speaker_embedder(dir_.path() / "missing.onnx").error().rfind("Failed to load ECAPA-TDNN ONNX model: ", 0), 0u);
}

TEST_F(VoiceIsolatorTest, WhatCannotLoadSaysWhy) {
  const fs::path other = dir_.path() / "other.npy";
  EXPECT_EQ(compute_and_save_enrollment(model_, at_16k(low_voice, 399), other).error(), "Audio too short for enrollment");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(compute_and_save_enrollment(dir_.path() / "missing.onnx", at_16k(low_voice, 4'000), other)
                .error()
                .rfind("Failed to load ECAPA-TDNN model for enrollment: ", 0),
            0u);

  ASSERT_TRUE(compute_and_save_enrollment(model_, at_16k(low_voice, 4'000), enrollment_));
  const struct {
    fs::path model, enrollment;
    std::string starts;
  } cases[] = {
      {dir_.path() / "missing.onnx", enrollment_, "Failed to load ECAPA-TDNN ONNX model: "},
      {model_, dir_.path() / "missing.npy", "Failed to load enrollment embedding: reading .npy file: "},
  };
  for (const auto& c : cases) {
    auto isolator = VoiceIsolator::create(c.model, c.enrollment);
    ASSERT_FALSE(isolator) << c.starts;
    EXPECT_EQ(isolator.error().rfind(c.starts, 0), 0u) << isolator.error();
  }
  // An embedding of another length (another model's) is never compared.
  const std::vector<float> short_embedding(10, 0.5f);
  ASSERT_TRUE(save_npy_f32(other, short_embedding));
  auto mismatched = VoiceIsolator::create(model_, other);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), "Failed to load enrollment embedding: it has 10 values, the model gives 192");
}

// Without the runtime library every entry says it is unavailable. The
// runtime is loaded once per process, so this runs in a fresh one.
TEST(VoiceIsolatorWithoutRuntime, SaysTheRuntimeIsUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedEnv env;
  env.set("QUIL_ONNXRUNTIME_LIB", "/nonexistent/libonnxruntime.so.1");
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        auto isolator = VoiceIsolator::create(dir.path() / "ecapa_tdnn_512.onnx", dir.path() / "voice.npy");
        auto enrolled = compute_and_save_enrollment(dir.path() / "ecapa_tdnn_512.onnx", std::vector<float>(4'000, 0.1f),
                                                    dir.path() / "voice.npy");
        const bool said = !isolator &&
                          isolator.error().starts_with("Failed to load ECAPA-TDNN ONNX model: ONNX Runtime is not available: ") &&
                          !enrolled &&
                          enrolled.error().starts_with(
                              "Failed to load ECAPA-TDNN model for enrollment: ONNX Runtime is not available: ") &&
                          !fs::exists(dir.path() / "voice.npy");
        std::exit(said ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quil::nc
