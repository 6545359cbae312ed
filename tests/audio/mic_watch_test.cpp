// The microphone the pages show follows devices that come and go on a real
// PulseAudio daemon.
#include "audio/mic_watch.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/eventually.hpp"
#include "support/pulse_daemon.hpp"
#include "support/recorded_events.hpp"
#include "support/scoped_env.hpp"

namespace quil::audio {
namespace {

// Runs pactl against the daemon and answers what it printed (trimmed), or
// nullopt when it failed.
std::optional<std::string> mic_watch_pactl(const testing::PulseDaemon& daemon, const std::string& args) {
  const std::string command = "PULSE_SERVER='" + daemon.server() + "' pactl " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The last "audio://mic-changed" payload, or an empty object.
nlohmann::json mic_watch_last_change(const testing::RecordedEvents& events) {
  nlohmann::json last = nlohmann::json::object();
  for (const auto& line : events.events()) {
    const std::string prefix = "audio://mic-changed ";
    if (line.starts_with(prefix)) last = nlohmann::json::parse(line.substr(prefix.size()));
  }
  return last;
}

TEST(MicWatch, AnUnpluggedDefaultMicrophoneIsToldGoneAndTheNewDefaultFollowed) {
  auto started = testing::PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  auto audio = pal::make_pulse_audio_system("quil-test");
  testing::RecordedEvents events;
  MicWatch watch(*audio, events);
  ASSERT_TRUE(watch.start().has_value());
  const MicSnapshot before = read_mic_snapshot(*audio);
  ASSERT_EQ(before.status, "connected");

  // A USB microphone is plugged in and chosen.
  auto sink = mic_watch_pactl(daemon, "load-module module-null-sink sink_name=quil_test_usb rate=48000");
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE(mic_watch_pactl(daemon,
                              "load-module module-remap-source master=quil_test_usb.monitor source_name=quil_test_usb_in "
                              "source_properties=device.description=USB-Mic")
                  .has_value());
  ASSERT_TRUE(mic_watch_pactl(daemon, "set-default-source quil_test_usb_in").has_value());
  ASSERT_TRUE(testing::eventually([&] { return mic_watch_last_change(events).value("name", "") == "USB-Mic"; },
                                  std::chrono::seconds(20)))
      << mic_watch_last_change(events).dump();
  EXPECT_EQ(mic_watch_last_change(events)["status"], "connected");
  EXPECT_TRUE(mic_watch_last_change(events)["removed"].is_null());

  // Unplugged: the sink goes, and the source on its monitor with it.
  ASSERT_TRUE(mic_watch_pactl(daemon, "unload-module " + *sink).has_value());
  ASSERT_TRUE(testing::eventually([&] { return mic_watch_last_change(events).value("removed", nlohmann::json()) == "USB-Mic"; },
                                  std::chrono::seconds(20)))
      << mic_watch_last_change(events).dump();
  // What the pages show next is the server's new default, never the gone one.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const MicSnapshot now = read_mic_snapshot(*audio);
        const auto last = mic_watch_last_change(events);
        return last["name"] == now.name && last["status"] == now.status;
      },
      std::chrono::seconds(20)));
  EXPECT_NE(mic_watch_last_change(events)["name"], "USB-Mic");
  EXPECT_EQ(read_mic_snapshot(*audio).name, before.name);
}

}  // namespace
}  // namespace quil::audio
