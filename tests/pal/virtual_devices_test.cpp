// The virtual microphone and speaker on a private audio server: what the
// microphone ring holds is heard on the virtual microphone, what is played
// to the virtual speaker fills the speaker ring, and stopping leaves
// nothing behind on the server.
#include "pal/virtual_devices.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "ipc/ring_buffer.hpp"
#include "pal/audio_system.hpp"
#include "support/eventually.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::pal {
namespace {

using testing::eventually;

bool has_input(AudioSystem& audio, const std::string& id) {
  auto inputs = audio.list_inputs();
  if (!inputs) return false;
  for (const auto& device : *inputs) {
    if (device.id == id) return true;
  }
  return false;
}

TEST(VirtualDevices, CarryAudioBothWaysWhileLoaded) {
  auto daemon = testing::PulseDaemon::start();
  if (!daemon) GTEST_SKIP() << daemon.error();
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", (*daemon)->server());
  testing::TempDir rings;
  ::chmod(rings.path().c_str(), 0700);
  const VirtualDevicePaths paths{(rings.path() / "quil-audio.ipc").string(), (rings.path() / "quil-speaker.ipc").string(),
                                 (rings.path() / "quil-virtual-mic.pipe").string()};
  auto audio = make_pulse_audio_system("quil-test");
  auto devices = make_pulse_virtual_devices(paths, "quil-test");
  auto started = devices->start();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(devices->start()) << "a second start does nothing";
  EXPECT_TRUE(has_input(*audio, kVirtualMicSource));
  EXPECT_TRUE(has_input(*audio, std::string(kVirtualSpeakerSink) + ".monitor"));

  // A tone written into the microphone ring is what an application
  // recording the virtual microphone hears.
  auto mic_ring = ipc::RingBuffer::open_persistent(paths.mic_ring);
  ASSERT_TRUE(mic_ring);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    uint64_t n = 0;
    while (writing) {
      ipc::RingFrame frame;
      frame.sequence = n;
      for (size_t i = 0; i < ipc::kRingFrameSamples; ++i) {
        frame.samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(n * 480 + i) / 48'000));
      }
      if ((*mic_ring)->write(frame)) ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::mutex mutex;
  size_t loud = 0;
  InputCallbacks callbacks;
  callbacks.on_f32 = [&](std::span<const float> samples) {
    std::lock_guard lock(mutex);
    for (float v : samples) loud += std::abs(v) > 0.2f ? 1 : 0;
  };
  auto listener = audio->open_input({kVirtualMicSource, "", {48'000, 1, SampleFormat::F32}}, std::move(callbacks));
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_TRUE((*listener)->start());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return loud > 4'800;
  })) << "the virtual microphone plays the ring";
  listener->reset();
  writing = false;
  writer.join();

  // What is played to the virtual speaker arrives in the speaker ring.
  testing::TempDir fixtures;
  const std::string tone = (fixtures.path() / "tone.wav").string();
  ASSERT_EQ((*daemon)->run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "1", "sine", "440", "vol", "0.5"}), 0);
  auto speaker_ring = ipc::RingBuffer::open_persistent(paths.speaker_ring);
  ASSERT_TRUE(speaker_ring);
  std::thread player([&] { (*daemon)->run("paplay", {std::string("--device=") + kVirtualSpeakerSink, tone}); });
  size_t heard = 0;
  uint64_t last_sequence = 0;
  EXPECT_TRUE(eventually([&] {
    ipc::RingFrame frame;
    while ((*speaker_ring)->read(frame)) {
      last_sequence = frame.sequence;
      for (float v : frame.samples) heard += std::abs(v) > 0.2f ? 1 : 0;
    }
    return heard > 4'800;
  })) << "the speaker ring holds what was played";
  EXPECT_GT(last_sequence, 0u);
  player.join();

  devices->stop();
  EXPECT_FALSE(has_input(*audio, kVirtualMicSource)) << "nothing is left on the server";
  EXPECT_FALSE(has_input(*audio, std::string(kVirtualSpeakerSink) + ".monitor"));
  devices->stop();
}

}  // namespace
}  // namespace quil::pal
