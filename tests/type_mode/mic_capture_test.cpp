// Voice typing's microphone on a private PulseAudio daemon: an espeak-ng
// voice played into the microphone moves the level meter and lands in the
// batch buffer at 16 kHz.
#include "type_mode/mic_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio/convert.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::type_mode {
namespace {

using namespace std::chrono_literals;
using quil::testing::PulseDaemon;

TEST(VoiceMicCapture, TheLevelFollowsAVoiceAndTheBatchHoldsItAt16kHz) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  if (!quil::testing::have_program("espeak-ng")) GTEST_SKIP() << "espeak-ng is needed";
  quil::testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  quil::testing::TempDir dir;
  const std::string speech = dir.path() / "speech.wav";
  ASSERT_EQ(daemon.run("espeak-ng", {"-w", speech, "please write this down for me"}), 0);

  audio::nc_enabled().store(false);
  auto audio = pal::make_pulse_audio_system("quil-test");
  VoiceBatch batch;
  std::atomic<bool> running{true};
  std::mutex levels_mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, float>> levels;
  LevelSink meter = [&](float level) {
    std::lock_guard lock(levels_mutex);
    levels.emplace_back(std::chrono::steady_clock::now(), level);
  };
  VoiceTypingSettings settings;
  quil::testing::LogCapture logs("quil::type_mode");
  std::expected<void, std::string> result;
  std::thread capture([&] { result = run_mic_capture_ondevice(*audio, batch, running, meter, settings); });

  std::this_thread::sleep_for(600ms);  // silence first
  const auto voice_from = std::chrono::steady_clock::now();
  ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech}), 0);
  const auto voice_to = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(600ms);
  running.store(false);
  capture.join();
  const auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(logs.contains("on-device mic capture started"));

  // The source may wake only with the first sound; once the voice has
  // ended, the meter falls back to silence.
  float quiet_max = 0, voice_max = 0;
  size_t late = 0, quiet = 0;
  for (const auto& [at, level] : levels) {
    if (at > voice_to + 200ms && at < end - 100ms) {
      quiet_max = std::max(quiet_max, level);
      ++quiet;
    }
    if (at > voice_from && at < voice_to) voice_max = std::max(voice_max, level);
    if (at > end) ++late;
  }
  EXPECT_GT(quiet, 10u);
  EXPECT_LT(quiet_max, 0.05f) << "silence after the voice reads as silence";
  EXPECT_GT(voice_max, 0.5f) << "the voice moves the meter";
  EXPECT_EQ(late, 0u) << "no level after the stop";

  // From the first buffer to the stop, the batch holds the time at 16 kHz
  // (less the device's last buffer and the stop's 50 ms poll), with the voice.
  ASSERT_FALSE(levels.empty());
  const double seconds = std::chrono::duration<double>(end - levels.front().first).count();
  EXPECT_GT(static_cast<double>(batch.samples.size()), (seconds - 0.15) * 16'000);
  EXPECT_LT(static_cast<double>(batch.samples.size()), (seconds + 0.1) * 16'000);
  int16_t loudest = 0;
  for (int16_t s : batch.samples) loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::abs(s)));
  EXPECT_GT(loudest, 3000);
}

}  // namespace
}  // namespace quil::type_mode
