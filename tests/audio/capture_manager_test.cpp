// The capture manager over the fake audio system: real threads, real
// spool and recording files in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <tuple>

#include "audio/capture_manager.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

size_t wav_sample_count(const std::filesystem::path& path) { return (std::filesystem::file_size(path) - 44) / 2; }

class CaptureManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { audio_.set_default_input(pal::InputDevice{"mic", "Test Mic", {16'000, 1, pal::SampleFormat::I16}}); }
  std::unique_ptr<CaptureManager> make(CaptureClock& clock = real_clock()) {
    return std::make_unique<CaptureManager>(dir_.path() / "recordings", CaptureServices{audio_, capturer_, clock});
  }
  // Waits for both streams, then plays mic and system blocks of 16,000 samples.
  void play(int16_t mic_level, int16_t system_level, int seconds = 1) {
    ASSERT_TRUE(eventually([&] { return audio_.input_started() && audio_.monitor_started(); }));
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(16'000, mic_level)));
      ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(16'000, system_level)));
    }
  }
  size_t files() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_.path() / "recordings"), {}));
  }

  testing::TempDir dir_;
  pal::FakeAudioSystem audio_;
  SystemAudioCapturer capturer_{audio_};
};

TEST_F(CaptureManagerTest, RecordingBecomesAWavWithSidecarAndLeavesNoSpool) {
  auto manager = make();
  auto id = manager->start_recording("Zoom");
  ASSERT_TRUE(id.has_value()) << id.error();
  const auto recording = manager->state().to_json();
  EXPECT_EQ(recording["state"], "Recording");
  EXPECT_EQ(recording["target_app"], "Zoom");
  EXPECT_EQ(recording.begin().key(), "state");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "recordings" / (*id + ".mic.spool")));
  auto second = manager->start_recording(std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "A recording is already in progress");

  play(2000, 3000, 2);
  ASSERT_TRUE(eventually([&] { return manager->recent_audio_is_silent(1) == false; }));
  auto result = manager->stop_recording();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->to_json().dump(), nlohmann::ordered_json({{"meeting_id", *id},
                                                              {"duration_sec", 2},
                                                              {"audio_path", result->audio_path}})
                                          .dump());
  const auto wav = dir_.path() / "recordings" / (*id + ".wav");
  EXPECT_EQ(result->audio_path, wav.string());
  EXPECT_EQ(wav_sample_count(wav), 32'000u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "recordings" / (*id + ".spkdom.json")));
  EXPECT_EQ(files(), 2u);  // the WAV and the sidecar; the spools are gone
  EXPECT_EQ(manager->state().to_json().dump(), R"({"state":"Done","duration_sec":2})");
  manager->reset();
  EXPECT_EQ(manager->state().to_json().dump(), R"({"state":"Idle"})");
  EXPECT_EQ(manager->stop_recording().error(), "No recording in progress");
}

TEST_F(CaptureManagerTest, AFailedWriteKeepsTheSpoolsAndAllowsANewStart) {
  auto manager = make();
  auto id = manager->start_recording(std::nullopt);
  ASSERT_TRUE(id.has_value());
  play(1000, 1000);
  // The WAV cannot be created: a folder stands where its file would go.
  std::filesystem::create_directory(dir_.path() / "recordings" / (*id + ".wav.partial"));
  auto result = manager->stop_recording();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to create WAV file ")) << result.error();
  EXPECT_EQ(manager->state().to_json().dump(), R"({"state":"Processing"})");
  const auto mic_spool = dir_.path() / "recordings" / (*id + ".mic.spool");
  EXPECT_EQ(std::filesystem::file_size(mic_spool), 32'000u);
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "recordings" / (*id + ".system.spool")), 32'000u);
  auto next = manager->start_recording(std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, *id);
}

TEST_F(CaptureManagerTest, SilenceTestThresholds) {
  struct Case {
    int16_t mic, system;
    bool silent;
  };
  // Microphone at most 349 goes on to the system track, which must be below 350.
  for (const auto& c : {Case{349, 349, true}, Case{350, 0, false}, Case{-350, 0, false}, Case{0, 350, false}, Case{0, -349, true}}) {
    auto manager = make();
    ASSERT_TRUE(manager->start_recording(std::nullopt).has_value());
    EXPECT_EQ(manager->recent_audio_is_silent(1), true);  // nothing recorded yet
    play(c.mic, c.system);
    EXPECT_TRUE(eventually([&] { return manager->recent_audio_is_silent(1) == c.silent; }, 2000ms) &&
                eventually([&] { return std::filesystem::file_size(dir_.path() / "recordings" /
                                                                     (*manager->meeting_id() + ".system.spool")) == 32'000; }))
        << c.mic << " " << c.system;
    EXPECT_EQ(manager->recent_audio_is_silent(1), c.silent) << c.mic << " " << c.system;
    ASSERT_TRUE(manager->stop_recording().has_value());
  }
}

TEST_F(CaptureManagerTest, WatchdogCountsSilentPollsAndStopsAtFourHours) {
  testing::ManualClock clock({}, 1ms);
  auto manager = make(clock);
  EXPECT_FALSE(manager->poll_silence_autostop(30));  // not recording
  ASSERT_TRUE(manager->start_recording(std::nullopt).has_value());
  std::vector<bool> polls;
  for (int i = 0; i < 6; ++i) polls.push_back(manager->poll_silence_autostop(30));
  EXPECT_EQ(polls, (std::vector<bool>{false, false, false, false, false, true}));
  clock.advance(14'400s);
  testing::LogCapture log("quil::audio");
  EXPECT_TRUE(manager->poll_silence_autostop(30));
  EXPECT_TRUE(log.has("warning recording reached 4-hour limit — auto-stopping"));
}

TEST_F(CaptureManagerTest, ALostMicrophoneMakesTheSilenceTestUnknown) {
  testing::ManualClock clock({}, 100us);  // after one buffer no more arrive: 60 s pass quickly
  auto manager = make(clock);
  ASSERT_TRUE(manager->start_recording(std::nullopt).has_value());
  ASSERT_TRUE(eventually([&] { return audio_.input_started(); }));
  ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(160, 0)));
  ASSERT_TRUE(eventually([&] { return manager->mic_lost(); }, 20'000ms));
  EXPECT_EQ(manager->recent_audio_is_silent(30), std::nullopt);
  EXPECT_FALSE(manager->poll_silence_autostop(30));
  EXPECT_EQ(manager->silent_seconds(), 0u);
}

TEST_F(CaptureManagerTest, NothingOfAnEarlierRecordingsSystemSoundEntersTheNext) {
  ASSERT_TRUE(capturer_.start());
  ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(500, 7)));
  capturer_.stop();
  EXPECT_EQ(capturer_.available_samples(), 500u);  // left over after the last drain
  ASSERT_TRUE(capturer_.start());
  EXPECT_EQ(capturer_.available_samples(), 0u);
  capturer_.stop();
}

TEST_F(CaptureManagerTest, WithoutSystemSoundTheRecordingIsMicrophoneOnly) {
  testing::LogCapture log("quil::audio");
  audio_.fail_open_monitor(pal::PalError::platform("no sink"));
  auto manager = make();
  ASSERT_TRUE(manager->start_recording(std::nullopt).has_value());
  ASSERT_TRUE(eventually([&] { return audio_.input_started(); }));
  ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(16'000, 500)));
  ASSERT_TRUE(eventually([&] {
    return log.has("warning system audio capture failed (mic-only mode): Failed to start system audio capture. Check "
                   "screen recording permission.");
  }));
  auto result = manager->stop_recording();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(wav_sample_count(result->audio_path), 16'000u);
  EXPECT_TRUE(log.has("info capture: mic-only recording (16000 samples, no system audio)"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "recordings" / (result->meeting_id + ".spkdom.json")));
}

// The computer's sound stops coming for a second (an output suspended
// while nothing plays) and comes back: the pause is silence of its length
// on the system track, so what follows stays on the clock.
TEST_F(CaptureManagerTest, SystemSoundThatPausesKeepsToTheClock) {
  testing::LogCapture log("quil::audio");
  auto manager = make();
  ASSERT_TRUE(manager->start_recording(std::nullopt).has_value());
  ASSERT_TRUE(eventually([&] { return audio_.monitor_started(); }));
  std::this_thread::sleep_for(200ms);  // the first buffer's sound is all heard after the start
  const auto deliver_for_a_second = [&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(1'600, 1000)));
      std::this_thread::sleep_for(100ms);
    }
  };
  const auto first = std::chrono::steady_clock::now();
  deliver_for_a_second();
  std::this_thread::sleep_for(1s);
  deliver_for_a_second();
  const double sent_over = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  ASSERT_TRUE(eventually([&] { return capturer_.available_samples() == 0; }));
  auto result = manager->stop_recording();
  ASSERT_TRUE(result.has_value()) << result.error();
  std::smatch pad;
  const std::string text = log.text();
  ASSERT_TRUE(std::regex_search(text, pad, std::regex(R"(system audio resumed after an outage \(silence pad (\d+) samples\))")))
      << text;
  EXPECT_NEAR(std::stod(pad[1]), 16'000.0, 3'200.0);
  EXPECT_EQ(std::ranges::count(log.lines(), std::string("info system audio resumed after an outage (silence pad ") +
                                                std::string(pad[1]) + " samples)"),
            1);
  // The sound and the pause take as long on the track as they took.
  const double seconds = static_cast<double>(wav_sample_count(result->audio_path)) / 16'000.0;
  EXPECT_GE(seconds, sent_over - 0.2);
}

TEST_F(CaptureManagerTest, ArmedRecordingWritesFromTheOnsetAndAlignsTheSystemTrack) {
  testing::LogCapture log("quil::audio");
  auto [sender, unused] = EventChannel::make();
  auto orchestrator = std::make_shared<VadOrchestratorState>(60, sender);
  auto manager = make();
  ASSERT_TRUE(manager->start_armed_recording(std::nullopt, orchestrator).has_value());
  EXPECT_EQ(orchestrator->lock().value()->state(), VadState::Armed);
  ASSERT_TRUE(eventually([&] { return audio_.input_started() && audio_.monitor_started(); }));
  // Three seconds of quiet microphone (fed, kept only as pre-roll), then speech.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(1'600, 100)));
    ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(1'600, 0)));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([&] { return log.contains("system audio capture thread running"); }));
  // The system thread has taken all that was played, and appended it.
  ASSERT_TRUE(eventually([&] { return capturer_.available_samples() == 0; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(1'600, 5000)));
  ASSERT_TRUE(eventually([&] { return log.contains("capture(armed): RecordingStarted — enabling write, pre-roll=32000"); }));
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(1'600, 5000)));
    ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(1'600, 100)));
  }
  // Stopping right away keeps every chunk the device delivered before the stop.
  auto result = manager->stop_recording();
  ASSERT_TRUE(result.has_value()) << result.error();
  std::smatch trim;
  const std::string text = log.text();
  ASSERT_TRUE(std::regex_search(text, trim, std::regex(R"(A/V align — system head-trim (\d+) samples)")));
  // 48,000 system samples when speech began, the last 32,000 of them covered by the pre-roll.
  EXPECT_EQ(std::stoul(trim[1]), 48'000u - 32'000u);
  // Pre-roll (the last 2 s before and with the onset chunk) plus the chunks after it.
  EXPECT_EQ(wav_sample_count(result->audio_path), 32'000u + 9 * 1'600u);
}

// The computer's sound is placed by when its first sound was heard: a
// first buffer taken late, followed by a second of sound that arrives in
// time, is placed where the later buffers say it began, not at its own
// late arrival.
TEST_F(CaptureManagerTest, AFirstSystemBufferTakenLateIsPlacedWhereTheLaterOnesSayItBegan) {
  ASSERT_TRUE(capturer_.start());
  ASSERT_TRUE(eventually([&] { return audio_.monitor_started(); }));
  const auto first_taken = std::chrono::steady_clock::now();
  ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(160, 1)));
  std::this_thread::sleep_for(60ms);
  // 160 + 16,000 samples in all: the first sample was heard 1.01 s before
  // these arrived.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(16'000, 1)));
  const auto after = std::chrono::steady_clock::now();
  const auto run = capturer_.latest_run();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->from, 0u);
  EXPECT_EQ(run->to, 16'160u);
  EXPECT_GE(run->heard, before - 1010ms);
  EXPECT_LE(run->heard, after - 1010ms);
  EXPECT_LT(run->heard, first_taken - 10ms);
  capturer_.stop();
}

// The computer's sound, heard from 1 s on and again after an outage from
// 3 s on, comes in buffers of 50 ms while the system thread drains every
// 50 ms. A busy machine takes the first buffers of each stretch late, all
// of them before the thread's first drain among them; buffers taken on
// time come only after it. The track starts where the buffers taken on
// time say, at 1 s and 3 s, and keeps every sample.
TEST_F(CaptureManagerTest, FirstSystemBuffersAllTakenLateDoNotMoveWhereTheSoundIsPlaced) {
  struct Case {
    const char* name;
    int (*taken)(int end, int first_end);  // when the buffer ending at end is taken (ms)
  };
  const Case cases[] = {
      {"the first three taken together 50 ms after the third ended, the next two together 50 ms later",
       [](int end, int first) { return end <= first + 100 ? first + 150 : std::max(end, first + 200); }},
      {"each of the first four taken a drain late",
       [](int end, int first) { return end < first + 200 ? end + 50 : end; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pal::FakeAudioSystem audio;
    std::multimap<int, int16_t> buffers;  // taken (ms) → value, in the order heard
    for (const auto& [first, last, value] : {std::tuple{1'050, 2'000, 1'000}, std::tuple{3'050, 4'000, 2'000}}) {
      for (int end = first; end <= last; end += 50) buffers.emplace(c.taken(end, first), static_cast<int16_t>(value));
    }
    const auto running = std::make_shared<std::atomic<bool>>(true);
    testing::ManualClock clock([&](std::chrono::milliseconds t) {
      const auto [from, to] = buffers.equal_range(static_cast<int>(t.count()));
      for (auto it = from; it != to; ++it) ASSERT_TRUE(audio.deliver_monitor(std::vector<int16_t>(800, it->second)));
      if (t >= 4'500ms) running->store(false);
    });
    SystemAudioCapturer capturer(audio, clock);
    Track track("", "system", clock.now());
    ASSERT_TRUE(run_system_audio_thread(capturer, clock, running, track).has_value());
    std::vector<int16_t> samples(track.length());
    track.read(0, samples);
    EXPECT_EQ(std::ranges::find(samples, int16_t{1'000}) - samples.begin(), 16'000);
    EXPECT_EQ(std::ranges::count(samples, int16_t{1'000}), 20 * 800);
    EXPECT_EQ(std::ranges::find(samples, int16_t{2'000}) - samples.begin(), 48'000);
    EXPECT_EQ(std::ranges::count(samples, int16_t{2'000}), 20 * 800);
    EXPECT_EQ(samples.size(), 64'000u);
  }
}

}  // namespace
}  // namespace quil::audio
