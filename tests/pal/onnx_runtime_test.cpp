// The run-time loaded ONNX Runtime against the real library and a stand-in
// model whose answer we can compute by hand.
#include "pal/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/embedding_models.hpp"
#include "support/temp_dir.hpp"

namespace quil::pal {
namespace {

// The tiny model's answer: the mean feature row, centred on its own mean,
// times W[i][j] = sin(0.37 (i+1)(j+1)).
std::vector<float> tiny_model_answer(const std::vector<float>& features, size_t frames) {
  std::vector<double> mean(80, 0.0);
  for (size_t t = 0; t < frames; ++t) {
    for (size_t m = 0; m < 80; ++m) mean[m] += features[t * 80 + m] / static_cast<double>(frames);
  }
  double level = 0;
  for (double v : mean) level += v / 80.0;
  std::vector<float> out(192);
  for (size_t j = 0; j < 192; ++j) {
    double sum = 0;
    for (size_t i = 0; i < 80; ++i) sum += (mean[i] - level) * std::sin(0.37 * static_cast<double>((i + 1) * (j + 1)));
    out[j] = static_cast<float>(sum);
  }
  return out;
}

TEST(OnnxRuntime, AMissingLibraryIsReportedNotFatal) {
  auto runtime = OnnxRuntime::load("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().rfind("ONNX Runtime is not available: ", 0), 0u) << runtime.error();
  testing::TempDir dir;
  std::ofstream(dir.path() / "libfake.so") << "not a library";
  EXPECT_FALSE(OnnxRuntime::load((dir.path() / "libfake.so").string()));
}

class OnnxModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = OnnxRuntime::get();
    if (!runtime) GTEST_SKIP() << runtime.error();
    runtime_ = *runtime;
    auto model = testing::make_embedding_model("tiny", dir_.path());
    if (!model) GTEST_SKIP() << model.error();
    model_ = *model;
  }
  testing::TempDir dir_;
  OnnxRuntime* runtime_ = nullptr;
  std::filesystem::path model_;
};

TEST_F(OnnxModelTest, RunsAModelOnOurBufferAndReadsItsFirstOutput) {
  EXPECT_EQ(runtime_->version(), "1.30.0");
  auto session = runtime_->open_session(model_);
  ASSERT_TRUE(session) << session.error();
  for (size_t frames : {1u, 7u, 98u}) {
    std::vector<float> features(frames * 80);
    for (size_t i = 0; i < features.size(); ++i) features[i] = std::cos(0.01f * static_cast<float>(i * i % 977));
    const int64_t shape[] = {1, static_cast<int64_t>(frames), 80};
    auto out = (*session)->run(features, shape);
    ASSERT_TRUE(out) << out.error();
    const std::vector<float> expected = tiny_model_answer(features, frames);
    ASSERT_EQ(out->size(), expected.size());
    for (size_t j = 0; j < expected.size(); ++j) EXPECT_NEAR((*out)[j], expected[j], 1e-3f) << frames << " frames, " << j;
  }
}

TEST_F(OnnxModelTest, BadModelsAndBadInputsAnswerTheRuntimesMessage) {
  auto missing = runtime_->open_session(dir_.path() / "missing.onnx");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  std::ofstream(dir_.path() / "garbage.onnx") << "this is no model";
  EXPECT_FALSE(runtime_->open_session(dir_.path() / "garbage.onnx"));

  auto session = runtime_->open_session(model_);
  ASSERT_TRUE(session);
  const std::vector<float> features(3 * 79, 1.0f);
  const int64_t wrong_width[] = {1, 3, 79};
  auto out = (*session)->run(features, wrong_width);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
}

}  // namespace
}  // namespace quil::pal
