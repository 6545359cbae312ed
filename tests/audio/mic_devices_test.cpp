// The microphone list and status over the fake audio system, and once over
// a real PulseAudio daemon.
#include "audio/mic_devices.hpp"

#include <gtest/gtest.h>

#include "audio/mic_stream.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"

namespace quil::audio {
namespace {

const pal::InputConfig kMono{16'000, 1, pal::SampleFormat::I16};

TEST(MicDevices, ListMarksOnlyTheDefaultDeviceAndLeavesOutNamelessOnes) {
  pal::FakeAudioSystem audio;
  EXPECT_EQ(list_audio_devices(audio)->dump(), R"({"input":[]})");
  audio.set_default_input(pal::InputDevice{"usb", "USB Mic", kMono});
  audio.set_inputs(std::vector<pal::InputDevice>{
      {"builtin", "Built-in", kMono}, {"usb", "USB Mic", kMono}, {"noname", "", kMono}, {"usb2", "USB Mic", kMono}});
  EXPECT_EQ(list_audio_devices(audio)->dump(),
            R"({"input":[{"name":"Built-in","is_default":false},{"name":"USB Mic","is_default":true},)"
            R"({"name":"USB Mic","is_default":false}]})");
  audio.set_inputs(std::unexpected(pal::PalError::device_not_found("server")));
  EXPECT_TRUE(list_audio_devices(audio).error().starts_with("failed to enumerate input devices: "));
}

TEST(MicDevices, AnOutputsMonitorIsNeitherListedNorTakenAsTheMicrophone) {
  pal::FakeAudioSystem audio;
  const pal::InputDevice monitor{"speaker.monitor", "Monitor of Speakers", kMono, true};
  audio.set_inputs(std::vector<pal::InputDevice>{monitor, {"usb", "USB Mic", kMono}});
  audio.set_default_input(monitor);
  EXPECT_EQ(list_audio_devices(audio)->dump(), R"({"input":[{"name":"USB Mic","is_default":false}]})");
  EXPECT_EQ(get_mic_status(audio), "disconnected");
  EXPECT_EQ(acquire_mic_device_and_config(audio).error(), "no audio input device available");
}

TEST(MicDevices, StatusFoldsEveryProblemIntoOneOfThreeTexts) {
  struct Case {
    std::optional<pal::InputDevice> device;
    bool fail_default, muted;
    std::string status;
  };
  const pal::InputDevice mic{"mic", "Mic", kMono};
  for (const auto& c : {Case{mic, false, false, "connected"}, Case{mic, false, true, "muted"},
                        Case{std::nullopt, false, false, "disconnected"}, Case{mic, true, false, "disconnected"},
                        Case{pal::InputDevice{"mic", "Mic", {0, 0, pal::SampleFormat::Unknown}}, false, false, "disconnected"}}) {
    pal::FakeAudioSystem audio;
    audio.set_default_input(c.device);
    if (c.fail_default) audio.fail_default_input(pal::PalError::device_not_found("default input"));
    audio.set_default_input_muted(c.muted);
    EXPECT_EQ(get_mic_status(audio), c.status) << c.status;
  }
}

TEST(MicDevices, APulseAudioServersSourcesAndMute) {
  auto started = testing::PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  auto audio = pal::make_pulse_audio_system("quil-test");
  auto list = list_audio_devices(*audio);
  ASSERT_TRUE(list.has_value()) << list.error();
  int defaults = 0;
  for (const auto& device : (*list)["input"]) defaults += device["is_default"].get<bool>() ? 1 : 0;
  // The microphone alone: the sinks' monitors are what they play.
  EXPECT_EQ((*list)["input"].size(), 1u) << list->dump();
  EXPECT_EQ(defaults, 1) << list->dump();
  EXPECT_EQ(get_mic_status(*audio), "connected");
  ASSERT_EQ(daemon.run("pactl", {"set-source-mute", "@DEFAULT_SOURCE@", "1"}), 0);
  EXPECT_EQ(get_mic_status(*audio), "muted");
}

}  // namespace
}  // namespace quil::audio
