// The computer's own sound at 24 kHz: on the fake audio system for the
// capture's records, and on a private audio server for real samples.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/pal/fake_audio.hpp"
#include "pal/platform.hpp"
#include "support/eventually.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::pal {
namespace {

using testing::eventually;

TEST(LinuxSystemAudio, StartsOnceStampsChunksAndStops) {
  auto audio = std::make_shared<FakeAudioSystem>();
  LinuxSystemAudio capture(audio);
  std::mutex mutex;
  std::vector<AudioChunk> chunks;
  auto id = capture.start([&](AudioChunk chunk) {
    std::lock_guard lock(mutex);
    chunks.push_back(std::move(chunk));
  });
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(capture.is_active());
  EXPECT_EQ(audio->monitor_rate(), 24'000u);
  EXPECT_EQ(capture.start([](AudioChunk) {}).error().message(), "Already active");

  const std::vector<int16_t> block{1, -2, 32767, -32768};
  ASSERT_TRUE(audio->deliver_monitor(block));
  ASSERT_TRUE(audio->deliver_monitor({}));  // an empty block makes no chunk
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples, block);
    EXPECT_EQ(chunks[0].sample_rate, 24'000u);
    EXPECT_LT(chunks[0].timestamp_ms, 5'000u);
  }

  auto stopped = capture.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->capture_id, *id);
  EXPECT_GE(stopped->duration_sec, 0.0);
  EXPECT_LT(stopped->duration_sec, 5.0);
  EXPECT_FALSE(capture.is_active());
  EXPECT_FALSE(audio->monitor_started());
  EXPECT_EQ(capture.stop().error().message(), "Not active");

  audio->fail_open_monitor(PalError::device_not_found("default output"));
  auto failed = capture.start([](AudioChunk) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), PalError::Kind::Platform);
  EXPECT_TRUE(failed.error().message().starts_with("Platform error: start_capture: ")) << failed.error().message();
  EXPECT_FALSE(capture.is_active());
}

TEST(LinuxSystemAudio, RecordsWhatThePrivateServerPlays) {
  auto daemon = testing::PulseDaemon::start();
  if (!daemon) GTEST_SKIP() << daemon.error();
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", (*daemon)->server());
  LinuxSystemAudio capture;
  std::mutex mutex;
  size_t samples = 0, loud = 0;
  uint32_t rate = 0;
  ASSERT_TRUE(capture.start([&](AudioChunk chunk) {
    std::lock_guard lock(mutex);
    samples += chunk.samples.size();
    for (int16_t s : chunk.samples) loud += std::abs(s) > 3'000 ? 1 : 0;
    rate = chunk.sample_rate;
  }));
  testing::TempDir fixtures;
  const std::string tone = (fixtures.path() / "tone.wav").string();
  ASSERT_EQ((*daemon)->run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "1", "sine", "440", "vol", "0.5"}), 0)
      << "sox makes the tone";
  std::thread player([&] { (*daemon)->run("paplay", {std::string("--device=") + testing::PulseDaemon::kSpeakerSink, tone}); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return loud > 2'400;  // a tenth of a second of the tone
  }));
  player.join();
  ASSERT_TRUE(capture.stop());
  std::lock_guard lock(mutex);
  EXPECT_EQ(rate, 24'000u);
}

}  // namespace
}  // namespace quil::pal
