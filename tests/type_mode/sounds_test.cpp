// The start and stop sounds: what they are, and that they reach the
// computer's own sound on a private PulseAudio daemon.
#include "type_mode/sounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "support/eventually.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"

namespace quil::type_mode {
namespace {

using quil::testing::PulseDaemon;

// The power of one frequency in the samples (Goertzel).
double power_at(std::span<const float> x, double hz, uint32_t rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

// Which of the two notes leads and which ends a cue's loud part.
std::pair<double, double> first_and_last_pitch(std::span<const float> x, uint32_t rate) {
  size_t begin = 0, end = x.size();
  while (begin < end && std::fabs(x[begin]) < 0.02f) ++begin;
  while (end > begin && std::fabs(x[end - 1]) < 0.02f) --end;
  const size_t window = rate * 40 / 1000;
  if (end - begin < 2 * window) return {0, 0};
  auto pitch = [&](std::span<const float> part) {
    return power_at(part, 660, rate) > power_at(part, 990, rate) ? 660.0 : 990.0;
  };
  return {pitch(x.subspan(begin, window)), pitch(x.subspan(end - window, window))};
}

TEST(CueSamples, TheStartRisesAndTheStopFalls) {
  for (uint32_t rate : {44'100u, 48'000u}) {
    auto start = cue_samples(Cue::Start, rate);
    auto stop = cue_samples(Cue::Stop, rate);
    EXPECT_EQ(first_and_last_pitch(start, rate), (std::pair{660.0, 990.0})) << rate;
    EXPECT_EQ(first_and_last_pitch(stop, rate), (std::pair{990.0, 660.0})) << rate;
    EXPECT_NEAR(static_cast<double>(start.size()) / rate, 0.150, 0.002);
    float peak = 0;
    for (float v : start) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.2f);
    EXPECT_LE(peak, 0.25f);
    EXPECT_LT(std::fabs(start.front()) + std::fabs(start.back()), 0.001f) << "fades in and out, no click";
  }
}

TEST(SoundPlayer, TheCuesReachTheDefaultOutputInTheirOrder) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  quil::testing::ScopedEnv env;
  env.set("PULSE_SERVER", (*started)->server());
  auto audio = pal::make_pulse_audio_system("quil-test");

  // The speaker's monitor: what the computer plays.
  std::mutex mutex;
  std::vector<float> heard;
  pal::InputCallbacks listen;
  listen.on_i16 = [&](std::span<const int16_t> block) {
    std::lock_guard lock(mutex);
    for (int16_t v : block) heard.push_back(v / 32767.0f);
  };
  auto monitor = audio->open_output_monitor(std::move(listen), 16'000);
  ASSERT_TRUE(monitor) << monitor.error().message();
  ASSERT_TRUE((*monitor)->start());
  // The monitor is live once it delivers.
  ASSERT_TRUE(quil::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return heard.size() >= 1'600;
  }));

  // The cue has been heard whole once something loud came and a tenth of
  // a second of quiet followed it.
  auto heard_whole = [&](size_t from) {
    std::lock_guard lock(mutex);
    size_t last_loud = 0;
    for (size_t i = from; i < heard.size(); ++i)
      if (std::fabs(heard[i]) > 0.1f) last_loud = i;
    return last_loud > 0 && heard.size() - last_loud > 1'600;
  };
  auto heard_cue = [&](auto play) {
    size_t from;
    {
      std::lock_guard lock(mutex);
      from = heard.size();
    }
    SoundPlayer player(*audio);
    play(player);  // returns at once
    EXPECT_TRUE(quil::testing::eventually([&] { return heard_whole(from); }, std::chrono::seconds(10)));
    std::lock_guard lock(mutex);
    return std::vector<float>(heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end());
  };
  auto start = heard_cue([](SoundPlayer& p) { play_start_sound(p); });
  EXPECT_EQ(first_and_last_pitch(start, 16'000), (std::pair{660.0, 990.0}));
  auto stop = heard_cue([](SoundPlayer& p) { play_stop_sound(p); });
  EXPECT_EQ(first_and_last_pitch(stop, 16'000), (std::pair{990.0, 660.0}));
}

TEST(SoundPlayer, WithoutAnAudioServerTheSoundIsSkipped) {
  quil::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:/nonexistent/native");
  auto audio = pal::make_pulse_audio_system("quil-test");
  SoundPlayer player(*audio);
  play_start_sound(player);
  play_stop_sound(player);
}  // the player ends without waiting for ever

}  // namespace
}  // namespace quil::type_mode
