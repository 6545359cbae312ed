// A whole recording against a private PulseAudio daemon: speech played into
// the microphone sink and a tone into the speaker sink become one WAV.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

#include "audio/capture_manager.hpp"
#include "audio/recording.hpp"
#include "command/events.hpp"
#include "preferences/preferences.hpp"
#include "support/pulse_daemon.hpp"
#include "support/recorded_events.hpp"
#include "support/eventually.hpp"
#include "support/recording_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

std::vector<int16_t> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<int16_t> out(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

// Index of the first sample louder than level, or -1.
int64_t onset(const std::vector<int16_t>& samples, int level) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > level) return static_cast<int64_t>(i);
  }
  return -1;
}

// A 50 ms click at 48 kHz, then 0.2 s of silence, written to path.
bool make_click(PulseDaemon& daemon, const std::string& path) {
  return daemon.run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", "0.05", "square", "200", "vol", "0.9",
                            "pad", "0", "0.2"}) == 0;
}

// The sink quil_test_both, which plays into the microphone's and the
// speaker's sink at once: what goes to it marks the same instant on both
// tracks.
bool play_into_both(PulseDaemon& daemon) {
  return daemon.run("pactl", {"load-module", "module-combine-sink", "sink_name=quil_test_both", "adjust_time=1",
                              std::string("slaves=") + PulseDaemon::kMicSink + "," + PulseDaemon::kSpeakerSink}) == 0;
}

// The two clicks played into both sinks (QUIL_DEBUG_SPLIT_AUDIO keeps the
// tracks): each lies within 20 ms (320 samples) on the microphone and the
// system track, the second one past the first and whatever outage came
// between.
void expect_two_clicks_aligned(const std::filesystem::path& recordings, const std::string& id) {
  const auto mic = read_wav(recordings / (id + ".mic.wav"));
  const auto system = read_wav(recordings / (id + ".system.wav"));
  const int64_t mic_first = onset(mic, 8'000), system_first = onset(system, 8'000);
  ASSERT_GE(mic_first, 0);
  ASSERT_GE(system_first, 0);
  EXPECT_LE(std::abs(mic_first - system_first), 320) << "first clicks " << mic_first << " " << system_first;
  const size_t skip = static_cast<size_t>(std::max(mic_first, system_first)) + 32'000;
  ASSERT_LT(skip, std::min(mic.size(), system.size()));
  const int64_t mic_second = onset({mic.begin() + skip, mic.end()}, 8'000);
  const int64_t system_second = onset({system.begin() + skip, system.end()}, 8'000);
  ASSERT_GE(mic_second, 0);
  ASSERT_GE(system_second, 0);
  EXPECT_LE(std::abs(mic_second - system_second), 320)
      << "second clicks " << mic_second << " " << system_second << "; lengths " << mic.size() << " " << system.size();
}

// Magnitude of one frequency over [from, to), by the Goertzel recurrence.
double tone_level(const std::vector<int16_t>& samples, size_t from, size_t to, double hz) {
  const double w = 2 * std::numbers::pi * hz / 16'000;
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < std::min(to, samples.size()); ++i) {
    const double s = samples[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / static_cast<double>(to - from);
}

TEST(PulseRecording, SpeechAndSystemToneBecomeOneAlignedRecording) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  if (!testing::have_program("espeak-ng") || !testing::have_program("sox")) GTEST_SKIP() << "espeak-ng and sox are needed";
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  env.set("QUIL_DEBUG_SPLIT_AUDIO", "1");
  testing::TempDir dir;
  const std::string speech = dir.path() / "speech.wav", tone = dir.path() / "tone.wav", click = dir.path() / "click.wav";
  ASSERT_EQ(daemon.run("espeak-ng", {"-w", speech, "this meeting is recorded for the minutes"}), 0);
  ASSERT_EQ(daemon.run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "2", "sine", "1000", "vol", "0.3"}), 0);
  ASSERT_TRUE(make_click(daemon, click));
  // The click goes to both sinks at once through a combined sink: it marks
  // the same instant on both tracks.
  ASSERT_TRUE(play_into_both(daemon));
  // It evens out its two outputs' delays at its first adjustment.
  std::this_thread::sleep_for(1500ms);

  auto audio = pal::make_pulse_audio_system("quil-test");
  SystemAudioCapturer capturer(*audio);
  CaptureManager manager(dir.path() / "recordings", CaptureServices{*audio, capturer});
  auto id = manager.start_recording(std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(daemon.run("paplay", {"--device=quil_test_both", click}), 0);
  std::this_thread::sleep_for(300ms);
  std::thread voice([&] { daemon.run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech}); });
  std::thread sound([&] { daemon.run("paplay", {std::string("--device=") + PulseDaemon::kSpeakerSink, tone}); });
  voice.join();
  sound.join();
  std::this_thread::sleep_for(300ms);
  auto result = manager.stop_recording();
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto recordings = dir.path() / "recordings";
  const auto mic = read_wav(recordings / (*id + ".mic.wav"));
  const auto system = read_wav(recordings / (*id + ".system.wav"));
  const auto mixed = read_wav(result->audio_path);
  const int64_t mic_click = onset(mic, 8'000), system_click = onset(system, 8'000);
  ASSERT_GE(mic_click, 0);
  ASSERT_GE(system_click, 0);
  EXPECT_LE(std::abs(mic_click - system_click), 320) << "tracks apart by " << (mic_click - system_click) / 16 << " ms; lengths " << mic.size() << " " << system.size() << " clicks " << mic_click << " " << system_click;

  // After the click: the tone from the speaker, the voice from the microphone.
  const size_t after = static_cast<size_t>(std::max(mic_click, system_click)) + 8'000;
  const size_t end = std::min<size_t>(mixed.size(), after + 24'000);
  EXPECT_GT(tone_level(mixed, after, end, 1000), 1000.0);
  EXPECT_LT(tone_level(mic, after, end, 1000), 100.0);
  double voice_energy = 0;
  for (size_t i = after; i < std::min(mic.size(), end); ++i) voice_energy += std::abs(mic[i]);
  EXPECT_GT(voice_energy / static_cast<double>(end - after), 300.0);
  EXPECT_EQ(mixed.size(), std::max(mic.size(), system.size()));
}

// A microphone that delivers nothing when the recording starts (a device
// waking up, a profile switch: here a suspended source) and drops out again
// in the middle, with nothing playing into either sink before the start:
// clicks played into both sinks at once stay within 20 ms of each other on
// the two tracks, before and after the outage.
TEST(PulseRecording, AMicrophoneThatWakesLateAndDropsOutStaysAlignedWithTheSystemSound) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  if (!testing::have_program("sox")) GTEST_SKIP() << "sox is needed";
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  env.set("QUIL_DEBUG_SPLIT_AUDIO", "1");
  testing::TempDir dir;
  const std::string click = dir.path() / "click.wav";
  ASSERT_TRUE(make_click(daemon, click));
  ASSERT_TRUE(daemon.suspend_microphone(true));

  auto audio = pal::make_pulse_audio_system("quil-test");
  SystemAudioCapturer capturer(*audio);
  CaptureManager manager(dir.path() / "recordings", CaptureServices{*audio, capturer});
  auto id = manager.start_recording(std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(daemon.suspend_microphone(false));
  // The sink that plays into both only now: nothing played before the start.
  ASSERT_TRUE(play_into_both(daemon));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(daemon.run("paplay", {"--device=quil_test_both", click}), 0);
  ASSERT_TRUE(daemon.suspend_microphone(true));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(daemon.suspend_microphone(false));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(daemon.run("paplay", {"--device=quil_test_both", click}), 0);
  std::this_thread::sleep_for(300ms);
  auto result = manager.stop_recording();
  ASSERT_TRUE(result.has_value()) << result.error();

  expect_two_clicks_aligned(dir.path() / "recordings", *id);
}

// The computer's sound pauses mid-recording: nothing plays for a few
// seconds and the speaker's output is suspended, so its monitor delivers
// nothing; then a click goes into both sinks at once. The pause is silence
// of its length on the system track, so the click stays within 20 ms on
// the two tracks, as one played before the pause does.
TEST(PulseRecording, SystemSoundThatPausesStaysAlignedWithTheMicrophone) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  if (!testing::have_program("sox")) GTEST_SKIP() << "sox is needed";
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  env.set("QUIL_DEBUG_SPLIT_AUDIO", "1");
  testing::TempDir dir;
  const std::string click = dir.path() / "click.wav";
  ASSERT_TRUE(make_click(daemon, click));
  ASSERT_TRUE(play_into_both(daemon));
  std::this_thread::sleep_for(1500ms);
  const auto suspend_speaker = [&](bool suspended) {
    return daemon.run("pactl", {"suspend-sink", PulseDaemon::kSpeakerSink, suspended ? "1" : "0"}) == 0;
  };

  auto audio = pal::make_pulse_audio_system("quil-test");
  SystemAudioCapturer capturer(*audio);
  CaptureManager manager(dir.path() / "recordings", CaptureServices{*audio, capturer});
  auto id = manager.start_recording(std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(daemon.run("paplay", {"--device=quil_test_both", click}), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(suspend_speaker(true));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(suspend_speaker(false));
  // The combined sink evens out its outputs' delays again.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(daemon.run("paplay", {"--device=quil_test_both", click}), 0);
  std::this_thread::sleep_for(300ms);
  auto result = manager.stop_recording();
  ASSERT_TRUE(result.has_value()) << result.error();

  expect_two_clicks_aligned(dir.path() / "recordings", *id);
}

// A microphone that delivers in bursts (a pipe source: what is written to
// its pipe, when it is written), silent when the recording starts: every
// burst reaches the track, each placed where its sound belongs, so the
// track keeps pace with the system sound instead of running ahead.
TEST(PulseRecording, AMicrophoneThatDeliversInBurstsLosesNothing) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  env.set("QUIL_DEBUG_SPLIT_AUDIO", "1");
  testing::TempDir dir;
  const auto pipe = dir.path() / "bursts.pipe";
  ASSERT_EQ(daemon.run("pactl", {"load-module", "module-pipe-source", "source_name=quil_test_bursts", "file=" + pipe.string(),
                                 "format=s16le", "rate=16000", "channels=1"}),
            0);
  ASSERT_EQ(daemon.run("pactl", {"set-default-source", "quil_test_bursts"}), 0);
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  auto audio = pal::make_pulse_audio_system("quil-test");
  SystemAudioCapturer capturer(*audio);
  CaptureManager manager(dir.path() / "recordings", CaptureServices{*audio, capturer});
  auto id = manager.start_recording(std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error();
  // Quiet for a second, then 1.5 s of sound at once every 1.5 s.
  const std::vector<int16_t> burst(24'000, 3000);
  constexpr int kBursts = 5;
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < kBursts; ++i) {
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::write(fd, burst.data(), burst.size() * 2), static_cast<ssize_t>(burst.size() * 2));
  }
  const auto written = std::chrono::steady_clock::now();
  // The daemon has taken the last burst from the pipe (on a busy machine
  // that can be well after the write), then the track is given its moment.
  EXPECT_TRUE(testing::eventually(
      [&] {
        int queued = -1;
        return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
      },
      30s));
  const auto taken = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const auto stopping = std::chrono::steady_clock::now();
  auto result = manager.stop_recording();
  const auto stopped = std::chrono::steady_clock::now();
  ::close(fd);
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto recordings = dir.path() / "recordings";
  const auto mic = read_wav(recordings / (*id + ".mic.wav"));
  const auto system = read_wav(recordings / (*id + ".system.wav"));
  EXPECT_EQ(std::ranges::count(mic, int16_t{3000}), kBursts * 24'000);
  // The first burst is the sound of 1 to 2.5 s.
  EXPECT_NEAR(static_cast<double>(onset(mic, 2000)), 16'000.0, 3'200.0);
  // The last burst ends where the daemon handed it over (after its write,
  // about when the pipe was empty), the system track where the stop ended
  // it (while the stop ran, which on a busy machine takes a while): the
  // microphone ends that much before the system track, within 0.2 s.
  const auto samples_in = [](std::chrono::steady_clock::duration span) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(span).count()) * 16'000 / 1e6;
  };
  const double ahead = static_cast<double>(system.size()) - static_cast<double>(mic.size());
  EXPECT_GE(ahead, samples_in(stopping - taken) - 3'200.0) << "microphone " << mic.size() << ", system " << system.size();
  EXPECT_LE(ahead, samples_in(stopped - written) + 3'200.0) << "microphone " << mic.size() << ", system " << system.size();
}


// 「パソコンの音声も録音する」: a 1 kHz tone played to the speaker is in the
// recording only while the switch is on.
TEST(PulseRecording, TheComputersSoundIsRecordedOnlyWhileItsSwitchIsOn) {
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  if (!testing::have_program("sox")) GTEST_SKIP() << "sox is needed";
  testing::ScopedEnv env;
  env.set("PULSE_SERVER", daemon.server());
  testing::TempDir dir;
  const std::string tone = dir.path() / "tone.wav", voice = dir.path() / "voice.wav";
  ASSERT_EQ(daemon.run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "2", "sine", "1000", "vol", "0.3"}), 0);
  // The microphone hears a lower tone meanwhile, so its track has sound.
  ASSERT_EQ(daemon.run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", voice, "synth", "3.5", "sine", "300", "vol", "0.3"}), 0);
  auto audio = pal::make_pulse_audio_system("quil-test");
  SystemAudioCapturer capturer(*audio);

  struct Case {
    const char* stored;
    bool tone_expected;
  } cases[] = {{"true", true}, {"false", false}};
  for (const auto& c : cases) {
    testing::TempDir data;
    auto db = testing::recording_store(data.path());
    ASSERT_NE(db, nullptr);
    {
      auto held = db->lock();
      ASSERT_TRUE(preferences::update_single_preference(**held, "system_audio_enabled", c.stored));
    }
    CaptureManagerState capture(data.path() / "recordings", CaptureServices{*audio, capturer});
    testing::RecordedEvents events;
    RecordingHooks hooks;
    RecordingScope scope{capture, db.get(), nullptr, events, hooks};
    // The microphone's sink is playing before the recording opens its
    // monitor, as a real microphone delivers from the start.
    std::thread mic([&] { daemon.run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, voice}); });
    std::this_thread::sleep_for(300ms);
    auto id = start_recording(scope, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + PulseDaemon::kSpeakerSink, tone}), 0);
    mic.join();
    auto result = stop_recording(scope);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto mixed = read_wav(result->audio_path);
    ASSERT_GT(mixed.size(), 16'000u) << c.stored;
    // The loudest second of 1 kHz anywhere in the recording.
    double loudest = 0;
    for (size_t from = 0; from + 16'000 <= mixed.size(); from += 4'000) {
      loudest = std::max(loudest, tone_level(mixed, from, from + 16'000, 1000));
    }
    if (c.tone_expected) {
      EXPECT_GT(loudest, 1000.0) << "switch on: the tone is missing";
    } else {
      EXPECT_LT(loudest, 100.0) << "switch off: the computer's sound was recorded";
    }
  }
}

}  // namespace
}  // namespace quil::audio
