// Two-way translation in the real program: `quil --headless` on a private
// PulseAudio daemon, its service replaced by the loopback fake that answers
// every 100 ms of speech with 100 ms of a 440 Hz tone.
#include <cmath>
#include <cstring>
#include <numbers>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/headless_app.hpp"
#include "support/openai_rt_fake.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace quil::translation {
namespace {

using namespace std::chrono_literals;
using quil::testing::HeadlessApp;
using quil::testing::OpenAiRtFake;
using quil::testing::PulseDaemon;
using quil::testing::WsFakeServer;

// Records `seconds` of a source as 16-bit mono 48 kHz.
std::vector<int16_t> record(const PulseDaemon& daemon, const std::string& source, int seconds,
                            const std::filesystem::path& file) {
  const std::string command = "timeout -s INT " + std::to_string(seconds) + " parecord --raw --device=" + source +
                              " --rate=48000 --channels=1 --format=s16le > " + file.string();
  daemon.run("sh", {"-c", command});
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

double rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / double(s.size())) / 32767.0;
}

// The strength of one frequency in the samples (Goertzel), per sample.
double power_at(const std::vector<int16_t>& s, double rate, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  for (int16_t v : s) {
    const double s0 = v / 32767.0 + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / (double(s.size()) * double(s.size()));
}

// Records `seconds` of a source from just before `play` starts until after
// it ended: the translation plays while the speech does, and how much of it
// is still to come once the speech ends depends on how busy the machine is.
std::vector<int16_t> record_around(const PulseDaemon& daemon, const std::string& source, int seconds,
                                   const std::filesystem::path& file, const std::function<void()>& play) {
  std::vector<int16_t> samples;
  std::thread recorder([&] { samples = record(daemon, source, seconds, file); });
  std::this_thread::sleep_for(300ms);  // parecord is listening
  play();
  recorder.join();
  return samples;
}

// A 440 Hz tone, not the same tone played twice as fast (880 Hz), in the
// half second of the recording that holds most of it.
void expect_tone_at_its_own_pitch(const std::vector<int16_t>& s, const char* where) {
  constexpr size_t kWindow = 24'000, kHop = 4'800;
  double at440 = 0, at880 = 0;
  for (size_t at = 0; at + kWindow <= s.size(); at += kHop) {
    const std::vector<int16_t> window(s.begin() + static_cast<std::ptrdiff_t>(at),
                                      s.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
    const double power = power_at(window, 48'000, 440.0);
    if (power > at440) {
      at440 = power;
      at880 = power_at(window, 48'000, 880.0);
    }
  }
  std::printf("%s: power at 440 Hz %.5f, at 880 Hz %.5f, %zu samples\n", where, at440, at880, s.size());
  EXPECT_GT(at440, 0.005) << where;
  EXPECT_GT(at440, 20.0 * at880) << where;
}

std::optional<size_t> connection_for(const OpenAiRtFake& fake, const WsFakeServer& server, const std::string& lang) {
  for (size_t c = 0; c < server.connections(); ++c) {
    auto update = fake.session_update(c);
    if (update && update->find("\"language\":\"" + lang + "\"") != std::string::npos) return c;
  }
  return std::nullopt;
}

TEST(TwoWayTranslationInTheProgram, SpeechGoesOutTranslatedBothWaysAndStopIsPromptWhenTheServiceFallsSilent) {
  if (!quil::testing::have_program("espeak-ng") || !quil::testing::have_program("parecord")) {
    GTEST_SKIP() << "espeak-ng and parecord are needed";
  }
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  quil::testing::TempDir home;
  const std::string speech = (home.path() / "speech.wav").string();
  ASSERT_EQ(daemon.run("espeak-ng", {"-w", speech, "good morning everyone, shall we start with the budget"}), 0);

  OpenAiRtFake fake(OpenAiRtFake::Mode::Translate, 440.0);
  std::vector<std::string> env = daemon.env();
  env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
  env.push_back("OPENAI_API_KEY=sk-test");
  env.push_back("QUIL_OPENAI_REALTIME_WS_URL=" + fake.url());
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(15s);
  ASSERT_TRUE(url) << (*app)->output();
  auto start = quil::testing::invoke_bridge(
      *url, "translation_start_bidirectional",
      {{"userId", "u-1"}, {"userLang", "ja"}, {"counterpartLang", "en"}, {"listenerSource", "system"}});
  ASSERT_TRUE(start && (*start)["ok"] == true) << (start ? start->dump() : start.error()) << (*app)->output();

  // The user speaks: the speech reaches the service as 24 kHz PCM in
  // 100 ms messages, and its translation comes out of the virtual
  // microphone, at its own pitch.
  const auto from_virtual_mic = record_around(daemon, "quil_virtual_mic", 6, home.path() / "vmic.raw", [&] {
    ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech}), 0);
  });
  auto& server = fake.server();
  std::optional<size_t> speaker;
  ASSERT_TRUE(server.wait([&](const WsFakeServer& s) {
    speaker = connection_for(fake, s, "en");
    return speaker && fake.audio_messages(*speaker).size() >= 20;
  }));
  const auto messages = fake.audio_messages(*speaker);
  std::vector<int16_t> sent;
  for (const auto& m : messages) {
    EXPECT_EQ(m.size(), 2'400u);
    sent.insert(sent.end(), m.begin(), m.end());
  }
  EXPECT_GT(rms(sent), 0.01) << "the speech did not reach the service";

  ASSERT_GT(from_virtual_mic.size(), 48'000u);
  expect_tone_at_its_own_pitch(from_virtual_mic, "virtual microphone");

  // The counterpart speaks (the computer's sound): its translation plays
  // on the output device at its own pitch.
  const auto played =
      record_around(daemon, std::string(PulseDaemon::kSpeakerSink) + ".monitor", 6, home.path() / "out.raw", [&] {
        ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + PulseDaemon::kSpeakerSink, speech}), 0);
      });
  ASSERT_GT(played.size(), 48'000u);
  expect_tone_at_its_own_pitch(played, "output device");

  // The service falls silent: stop still answers within 2 s.
  fake.set_silent(true);
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  auto stop = quil::testing::invoke_bridge(*url, "translation_stop_bidirectional", nlohmann::json::object());
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(stop && (*stop)["ok"] == true) << (stop ? stop->dump() : stop.error());
  EXPECT_LT(took, 2s);
  auto status = quil::testing::invoke_bridge(*url, "translation_bidirectional_status", nlohmann::json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["value"], (nlohmann::json{{"active", false}, {"session_id", nullptr}}));
  EXPECT_EQ((*app)->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quil::translation
