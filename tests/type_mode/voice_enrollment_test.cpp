// Recording an enrolment on a private PulseAudio daemon: a voice played
// into the microphone becomes the enrolled embedding.
#include "type_mode/voice_enrollment.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/pal/fake_audio.hpp"
#include "support/embedding_models.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::type_mode {
namespace {

using quil::testing::PulseDaemon;

TEST(VoiceEnrollmentRecording, AVoiceOnTheMicrophoneIsEnrolled) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  if (!quil::testing::have_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is needed";
  if (!quil::testing::have_onnx_runtime()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup)";
  quil::testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  quil::testing::TempDir dir;
  const nc::EnrollmentFiles files{dir.path() / ".quil"};
  std::filesystem::create_directories(files.model().parent_path());
  auto model = quil::testing::make_embedding_model("tiny", files.model().parent_path());
  if (!model) GTEST_SKIP() << model.error();
  std::filesystem::rename(*model, files.model());
  const std::string speech = dir.path() / "speech.wav";
  ASSERT_EQ(daemon.run("espeak-ng", {"-w", speech, "my voice sounds like this"}), 0);

  auto audio = pal::make_pulse_audio_system("quil-test");
  quil::testing::LogCapture logs("quil::nc");
  // The recording time is the voice's playing time.
  auto result = run_voice_enrollment(*audio, 2, files, [&](std::chrono::seconds) {
    daemon.run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech});
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(nc::get_voice_enrolled(files));
  EXPECT_TRUE(std::filesystem::exists(files.embedding()));
  EXPECT_TRUE(logs.contains("voice enrollment: captured "));
  EXPECT_NE(nc::load_voice_isolator(files), nullptr);
}

TEST(VoiceEnrollmentRecording, ZeroSecondsWithNoAudioFailsAndEnrolsNothing) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  quil::testing::ScopedEnv env;
  env.set("PULSE_SERVER", (*started)->server());
  quil::testing::TempDir dir;
  const nc::EnrollmentFiles files{dir.path() / ".quil"};
  auto audio = pal::make_pulse_audio_system("quil-test");
  // Nothing plays, so the idle source delivers nothing before the stop.
  auto result = run_voice_enrollment(*audio, 0, files, [](std::chrono::seconds) {});
  ASSERT_FALSE(result) << "no model: never a success";
  if (result.error().starts_with("ECAPA-TDNN model not found")) GTEST_SKIP() << "the source delivered audio at once";
  EXPECT_EQ(result.error(), "no audio captured during enrollment");
  EXPECT_FALSE(nc::get_voice_enrolled(files));
}

TEST(VoiceEnrollmentRecording, RecordsThreeToThirtySecondsWhateverIsAsked) {
  struct Case {
    uint32_t asked;
    std::chrono::seconds recorded;
  } cases[] = {{0, std::chrono::seconds(3)}, {3, std::chrono::seconds(3)}, {10, std::chrono::seconds(10)},
               {30, std::chrono::seconds(30)}, {100, std::chrono::seconds(30)}};
  for (const auto& c : cases) {
    pal::FakeAudioSystem audio;
    audio.set_default_input(pal::InputDevice{"mic", "Test microphone", {48'000, 1, pal::SampleFormat::F32}});
    quil::testing::TempDir dir;
    const nc::EnrollmentFiles files{dir.path() / ".quil"};
    quil::testing::LogCapture logs("quil::type_mode");
    std::optional<std::chrono::seconds> waited;
    // A voice-like second of sound per recorded second; no model, so the
    // run ends at the model's absence once the recording is over.
    auto result = run_voice_enrollment(audio, c.asked, files, [&](std::chrono::seconds s) {
      waited = s;
      std::vector<float> second(48'000);
      for (size_t i = 0; i < second.size(); ++i) second[i] = 0.3f * static_cast<float>(std::sin(i * 0.05));
      for (int64_t k = 0; k < s.count(); ++k) audio.deliver_f32(second);
    });
    EXPECT_EQ(waited, c.recorded) << c.asked;
    EXPECT_TRUE(logs.has("info voice enrollment: recording " + std::to_string(c.recorded.count()) + "s of audio"))
        << c.asked;
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("ECAPA-TDNN model not found at ")) << result.error();
    EXPECT_FALSE(std::filesystem::exists(files.marker()));
    EXPECT_FALSE(std::filesystem::exists(files.embedding()));
  }
}

}  // namespace
}  // namespace quil::type_mode
