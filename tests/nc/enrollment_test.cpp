// Voice enrolment on disk: where the files go, with what modes, and the
// round trip from recorded samples to a loaded isolator and back.
#include "nc/enrollment.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "support/embedding_models.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::nc {
namespace {

namespace fs = std::filesystem;

unsigned enrollment_mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(EnrollmentFolder, ComesFromThePasswordDatabaseWhenHomeIsUnset) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(quil_home_folder(), fs::path("/home/someone/.quil"));
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  for (bool empty : {false, true}) {
    if (empty) env.set("HOME", ""); else env.unset("HOME");
    EXPECT_EQ(quil_home_folder(), fs::path(me->pw_dir) / ".quil");
    EXPECT_FALSE(default_enrollment_files().marker().string().starts_with("/tmp/")) << "never a shared folder";
  }
}

TEST(EnrollmentResampling, LinearTo16kHz) {
  EXPECT_EQ(enrollment_to_16k(std::vector<float>(480'000, 0.25f), 48'000).size(), 160'000u);
  EXPECT_EQ(enrollment_to_16k(std::vector<float>{0.0f, 0.5f, 1.0f}, 32'000), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(enrollment_to_16k(std::vector<float>{0.1f, 0.2f}, 16'000), (std::vector<float>{0.1f, 0.2f}));
}

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override { voice_isolation_enabled().store(false); }
  void TearDown() override { voice_isolation_enabled().store(false); }
  // A low buzz at 48 kHz in [-1, 1].
  static std::vector<float> voice(size_t count) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) {
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += 0.18 / h * std::sin(2 * std::numbers::pi * 130.0 * h * static_cast<double>(i) / 48'000.0);
      out[i] = static_cast<float>(v);
    }
    return out;
  }
  testing::TempDir dir_;
  EnrollmentFiles files_{dir_.path() / "home" / ".quil"};
};

TEST_F(EnrollmentTest, FailuresSayWhyAndLeaveNoMarker) {
  quil::testing::LogCapture logs("quil::nc");
  EXPECT_EQ(save_voice_enrollment({}, 48'000, files_).error(), "no audio captured during enrollment");
  EXPECT_EQ(save_voice_enrollment(voice(48'000), 48'000, files_).error(),
            "ECAPA-TDNN model not found at " + files_.model().string());
  EXPECT_TRUE(logs.has("info voice enrollment: captured 16000 samples (1.0s at 16kHz)"));
  EXPECT_FALSE(get_voice_enrolled(files_));
  EXPECT_EQ(enrollment_mode_of(files_.folder), 0700u);
  EXPECT_EQ(load_voice_isolator(files_), nullptr);
  EXPECT_TRUE(logs.has("info voice isolation: no enrollment found"));
}

TEST_F(EnrollmentTest, RoundTripFromSamplesToAnIsolatorAndBack) {
  if (!quil::testing::have_onnx_runtime()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup)";
  fs::create_directories(files_.model().parent_path());
  auto model = quil::testing::make_embedding_model("tiny", files_.model().parent_path());
  if (!model) GTEST_SKIP() << model.error();
  fs::rename(*model, files_.model());

  quil::testing::LogCapture logs("quil::nc");
  auto saved = save_voice_enrollment(voice(96'000), 48'000, files_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(get_voice_enrolled(files_));
  std::ifstream marker(files_.marker(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "enrolled");
  EXPECT_EQ(enrollment_mode_of(files_.folder), 0700u);
  EXPECT_EQ(enrollment_mode_of(files_.marker()), 0600u);
  EXPECT_EQ(enrollment_mode_of(files_.embedding()), 0600u);
  EXPECT_TRUE(logs.has("info voice enrollment embedding saved to " + files_.embedding().string()));

  EXPECT_NE(load_voice_isolator(files_), nullptr);
  EXPECT_TRUE(logs.has("info voice isolation: loaded successfully"));

  voice_isolation_enabled().store(true);
  std::ofstream(files_.raw()) << "x";
  delete_voice_enrollment(files_);
  EXPECT_FALSE(get_voice_enrolled(files_));
  EXPECT_FALSE(fs::exists(files_.embedding()) || fs::exists(files_.raw()));
  EXPECT_FALSE(voice_isolation_enabled().load());
  EXPECT_TRUE(logs.has("info voice enrollment deleted"));
  delete_voice_enrollment(files_);  // nothing left: still fine
}

}  // namespace
}  // namespace quil::nc
