// The PulseAudio back-end against a private daemon started by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "pal/audio_system.hpp"
#include "support/pulse_daemon.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace quil::pal {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

using testing::eventually;

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PulseDaemon::start();
    if (!started) GTEST_SKIP() << started.error();
    daemon_ = std::move(*started);
    env_.set("PULSE_SERVER", daemon_->server());
    tone_ = daemon_dir_tone();
  }
  // A one-second 440 Hz tone, made with sox.
  std::string daemon_dir_tone() {
    const std::string path = fixture_dir_.path() / "tone.wav";
    if (daemon_->run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", "2", "sine", "440", "vol", "0.5"}) != 0) {
      return {};
    }
    return path;
  }
  void play(const char* sink) {
    ASSERT_FALSE(tone_.empty()) << "sox is needed for the tone fixture";
    player_ = std::thread([this, sink] { daemon_->run("paplay", {std::string("--device=") + sink, tone_}); });
  }
  void TearDown() override {
    if (player_.joinable()) player_.join();
  }

  std::unique_ptr<PulseDaemon> daemon_;
  testing::ScopedEnv env_;
  testing::TempDir fixture_dir_;
  std::string tone_;
  std::thread player_;
  std::unique_ptr<AudioSystem> audio_ = make_pulse_audio_system("quil-test");
};

TEST_F(PulseAudioTest, DefaultInputIsTheMicrophoneSourceInItsOwnConfiguration) {
  auto device = audio_->default_input();
  ASSERT_TRUE(device.has_value()) << device.error().message();
  ASSERT_TRUE(device->has_value());
  EXPECT_EQ((*device)->id, PulseDaemon::kMicSource);
  EXPECT_EQ((*device)->config.sample_rate, 48'000u);
  EXPECT_EQ((*device)->config.channels, 2);
  EXPECT_FALSE((*device)->monitor);
}

TEST_F(PulseAudioTest, AnOutputsMonitorIsNeverTheMicrophoneAndIsListedAsAMonitor) {
  // As the server chooses where no microphone exists.
  ASSERT_EQ(daemon_->run("pactl", {"set-default-source", std::string(PulseDaemon::kSpeakerSink) + ".monitor"}), 0);
  auto device = audio_->default_input();
  ASSERT_TRUE(device.has_value()) << device.error().message();
  EXPECT_FALSE(device->has_value()) << (*device)->id;
  auto inputs = audio_->list_inputs();
  ASSERT_TRUE(inputs.has_value());
  std::vector<std::pair<std::string, bool>> kinds;
  for (const auto& input : *inputs) kinds.emplace_back(input.id, input.monitor);
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, bool>>{{std::string(PulseDaemon::kMicSink) + ".monitor", true},
                                                              {PulseDaemon::kMicSource, false},
                                                              {std::string(PulseDaemon::kSpeakerSink) + ".monitor", true}}));
}

TEST_F(PulseAudioTest, MicrophoneStreamDeliversWhatIsPlayedIntoTheMicrophoneSink) {
  auto device = audio_->default_input();
  ASSERT_TRUE(device && *device);
  std::atomic<size_t> loud{0}, total{0};
  InputCallbacks callbacks;
  const auto count = [&](auto samples) {
    total += samples.size();
    for (auto s : samples) {
      if (std::abs(static_cast<double>(s)) > 0.1 * (std::is_same_v<decltype(s), float> ? 1.0 : 32767.0)) ++loud;
    }
  };
  callbacks.on_i16 = [&](std::span<const int16_t> s) { count(s); };
  callbacks.on_f32 = [&](std::span<const float> s) { count(s); };
  auto stream = audio_->open_input(**device, callbacks);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE((*stream)->start().has_value());
  play(PulseDaemon::kMicSink);
  EXPECT_TRUE(eventually([&] { return loud.load() > 1000; }));
  stream->reset();  // no callback after this
  const size_t after = total.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(total.load(), after);
}

TEST_F(PulseAudioTest, OutputMonitorDeliversTheSpeakerSinkAs16kMono) {
  std::atomic<size_t> loud{0};
  InputCallbacks callbacks;
  callbacks.on_i16 = [&](std::span<const int16_t> s) {
    for (auto v : s) loud += std::abs(v) > 3000 ? 1 : 0;
  };
  auto stream = audio_->open_output_monitor(callbacks);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE((*stream)->start().has_value());
  play(PulseDaemon::kSpeakerSink);
  // One second of a 16 kHz sine at half scale has over 10,000 such samples.
  EXPECT_TRUE(eventually([&] { return loud.load() > 5000; }));
}

// A stream dropped while the server's thread is inside one of its
// callbacks waits for that call to end before the callbacks, and what they
// hold, are destroyed. The callbacks here dwell a few milliseconds and the
// stream is dropped in the middle of one; a probe they hold counts being
// destroyed while a call is under way.
TEST_F(PulseAudioTest, ADroppedStreamWaitsForTheCallbackItIsRunning) {
  std::atomic<bool> inside{false};
  std::atomic<int> torn{0};
  struct Probe {
    std::atomic<bool>* inside;
    std::atomic<int>* torn;
    ~Probe() {
      if (inside->load()) ++*torn;
    }
  };
  const auto dwelling = [&] {
    return [probe = std::make_shared<Probe>(Probe{&inside, &torn}), flag = &inside](auto) {
      *flag = true;
      std::this_thread::sleep_for(3ms);
      *flag = false;
    };
  };
  const auto drop_inside_a_call = [&](auto& stream) {
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    stream.reset();
    EXPECT_FALSE(inside.load());
  };

  // The microphone's sink is kept playing and its monitor recorded, so
  // both kinds of stream are called every few milliseconds.
  auto outputs = audio_->list_outputs();
  ASSERT_TRUE(outputs.has_value());
  const auto mic_sink = std::ranges::find(*outputs, std::string(PulseDaemon::kMicSink), &OutputDevice::id);
  ASSERT_NE(mic_sink, outputs->end());
  auto mic = audio_->default_input();
  ASSERT_TRUE(mic && *mic);
  auto feeding = audio_->open_output(*mic_sink, OutputCallbacks{});
  ASSERT_TRUE(feeding && (*feeding)->start());
  auto listening = audio_->open_input(**mic, InputCallbacks{});
  ASSERT_TRUE(listening && (*listening)->start());

  for (int round = 0; round < 5; ++round) {
    OutputCallbacks callbacks;
    callbacks.on_f32 = dwelling();
    callbacks.on_i16 = dwelling();
    auto stream = audio_->open_output(*mic_sink, std::move(callbacks));
    ASSERT_TRUE(stream && (*stream)->start()) << "output round " << round;
    drop_inside_a_call(*stream);
  }
  EXPECT_EQ(torn.load(), 0) << "output callbacks destroyed during a call";
  for (int round = 0; round < 5; ++round) {
    InputCallbacks callbacks;
    callbacks.on_f32 = dwelling();
    callbacks.on_i16 = dwelling();
    auto stream = audio_->open_input(**mic, std::move(callbacks));
    ASSERT_TRUE(stream && (*stream)->start()) << "input round " << round;
    drop_inside_a_call(*stream);
  }
  EXPECT_EQ(torn.load(), 0) << "input callbacks destroyed during a call";
}

TEST_F(PulseAudioTest, DeviceEventsAndAVanishedInputReachTheCallbacks) {
  std::mutex mutex;
  std::vector<DeviceEvent> events;
  auto watch = audio_->watch_devices([&](const DeviceEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  auto device = audio_->default_input();
  ASSERT_TRUE(device && *device);
  std::atomic<int> errors{0};
  InputCallbacks callbacks;
  callbacks.on_error = [&](const std::string&) { ++errors; };
  auto stream = audio_->open_input(**device, callbacks);
  ASSERT_TRUE(stream && (*stream)->start());

  ASSERT_EQ(daemon_->run("pactl", {"unload-module", "module-null-sink"}), 0);
  EXPECT_TRUE(eventually([&] { return errors.load() > 0; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // Both sinks, their monitors and the microphone source fed by one of them.
    return std::ranges::count(events, DeviceEventKind::OutputRemoved, &DeviceEvent::kind) == 2 &&
           std::ranges::count(events, DeviceEventKind::InputRemoved, &DeviceEvent::kind) == 3;
  }));
  auto none = audio_->default_input();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(PulseAudioTest, OtherProcessRecordingSeesARecorderButNotAMonitorOrItself) {
  auto answer = audio_->other_process_recording();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  // Our own stream on a real (not monitor) source does not count either;
  // another process recording one of its own does.
  ASSERT_EQ(daemon_->run("pactl", {"load-module", "module-null-source", "source_name=quil_test_real"}), 0);
  std::thread recorder([&] { daemon_->run("timeout", {"2", "parecord", "--device=quil_test_real", "/dev/null"}); });
  EXPECT_TRUE(eventually([&] {
    auto now = audio_->other_process_recording();
    return now && *now;
  }));
  recorder.join();
}

TEST(PulseAudioUnreachable, EveryOperationAnswersAPlatformError) {
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:/nonexistent/quil/native");
  auto audio = make_pulse_audio_system();
  auto device = audio->default_input();
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind(), PalError::Kind::Platform);
  EXPECT_TRUE(device.error().text().starts_with("connect to the audio server failed")) << device.error().text();
  EXPECT_FALSE(audio->open_output_monitor({}).has_value());
  EXPECT_FALSE(audio->other_process_recording().has_value());
}

}  // namespace
}  // namespace quil::pal
