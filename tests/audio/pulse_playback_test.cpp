// Playback against a private PulseAudio daemon: a recording played to the
// default (speaker) sink comes back on that sink's monitor, as long as it
// should be at each speed.
#include <gtest/gtest.h>

#include <cmath>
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

// What the monitor heard, in windows of 10 ms: those that carry the tone
// count, so a gap the loaded machine leaves in the output (an underrun
// plays silence and moves the rest later) does not lengthen the result.
struct Heard {
  double seconds = 0;      // windows carrying the tone
  double hz = 0;           // its frequency, from zero crossings in those windows
  double quiet_since = 0;  // seconds since the last such window
};
Heard heard_of(const std::vector<int16_t>& samples) {
  constexpr size_t kWindow = 160;
  Heard out;
  size_t loud = 0, crossings = 0, last_loud_end = 0;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double energy = 0;
    for (size_t i = at; i < at + kWindow; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    if (std::sqrt(energy / kWindow) < 3'000) continue;
    ++loud;
    last_loud_end = at + kWindow;
    for (size_t i = at + 1; i < at + kWindow; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
  }
  out.seconds = static_cast<double>(loud * kWindow) / 16'000;
  out.hz = loud > 0 ? crossings / 2.0 / (static_cast<double>(loud * (kWindow - 1)) / 16'000) : 0;
  out.quiet_since = loud > 0 ? static_cast<double>(samples.size() - last_loud_end) / 16'000 : 0;
  return out;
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
    double hz;
  };
  for (const Case& c : {Case{1.0f, 2.0, 1'000}, Case{2.0f, 1.0, 2'000}}) {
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
    EXPECT_NEAR(result.hz, c.hz, c.hz * 0.05);
  }
}

}  // namespace
}  // namespace quil::audio
