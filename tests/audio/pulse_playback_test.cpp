// Playback against a private PulseAudio daemon: a recording played to the
// default (speaker) sink comes back on that sink's monitor, as long as it
// should be at each speed.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "audio/playback.hpp"
#include "pal/audio_system.hpp"
#include "support/app_data.hpp"
#include "support/audio_fixtures.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"

namespace quil::audio {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

struct Heard {
  double seconds = -1;        // from the first to the last loud sample; -1 when none
  double quiet_since = 0;     // seconds of quiet after the last loud sample
};
Heard heard_of(const std::vector<int16_t>& samples) {
  int64_t first = -1, last = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) <= 3'000) continue;
    if (first < 0) first = static_cast<int64_t>(i);
    last = static_cast<int64_t>(i);
  }
  if (first < 0) return {};
  return {static_cast<double>(last - first) / 16'000, static_cast<double>(samples.size() - last) / 16'000};
}

TEST(PulsePlayback, ARecordingComesBackOnTheSpeakerMonitorAtItsSpeed) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", (*started)->server());
  testing::AppDataDir app;
  const auto path = (app.recordings_dir() / "tone.wav").string();
  testing::write_audio(path, testing::AudioFormat::Wav, testing::sine(1'000, 2.0, 16'000, 0.5), 16'000);

  auto audio = pal::make_pulse_audio_system("quil-test");
  std::mutex mutex;
  std::vector<int16_t> heard;
  pal::InputCallbacks callbacks;
  callbacks.on_i16 = [&](std::span<const int16_t> samples) {
    std::lock_guard lock(mutex);
    heard.insert(heard.end(), samples.begin(), samples.end());
  };
  auto monitor = audio->open_output_monitor(std::move(callbacks));
  ASSERT_TRUE(monitor) << monitor.error().message();
  ASSERT_TRUE((*monitor)->start());
  PlaybackManagerState playback(*audio, app.folders());
  std::this_thread::sleep_for(300ms);  // the monitor's stream gets going

  struct Case {
    float speed;
    double seconds;
  };
  for (const Case& c : {Case{1.0f, 2.0}, Case{2.0f, 1.0}}) {
    SCOPED_TRACE(c.speed);
    {
      std::lock_guard lock(mutex);
      heard.clear();
    }
    ASSERT_TRUE(playback.playback_set_speed(c.speed));
    ASSERT_TRUE(playback.playback_start(path));
    // Until the tone has been over for half a second (a loaded machine may
    // start it late).
    Heard result;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mutex);
      result = heard_of(heard);
      if (result.seconds > 0 && result.quiet_since > 0.5) break;
    }
    ASSERT_TRUE(playback.playback_stop());
    EXPECT_NEAR(result.seconds, c.seconds, c.seconds * 0.05);
  }
}

}  // namespace
}  // namespace quil::audio
