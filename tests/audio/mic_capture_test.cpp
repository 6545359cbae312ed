// The plain microphone thread over the fake audio system, on a clock that
// moves only when the thread sleeps.
#include <gtest/gtest.h>

#include <regex>

#include "audio/armed_capture.hpp"
#include "audio/mic_capture.hpp"
#include "audio/mic_stream.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace quil::audio {
namespace {

using namespace std::chrono_literals;

pal::InputDevice device(uint32_t rate, uint16_t channels, pal::SampleFormat format) {
  return {"mic", "Test Mic", {rate, channels, format}};
}

struct MicRig {
  pal::FakeAudioSystem audio;
  MicCaptureShared shared{std::make_shared<std::atomic<bool>>(true), std::make_shared<Track>("", "microphone"),
                          std::make_shared<Track>("", "system"), std::make_shared<std::atomic<bool>>(false), nullptr};
  std::shared_ptr<Track> system = std::const_pointer_cast<Track>(shared.system);
  uint64_t delivered = 0;

  // Runs the thread to its end; script runs after every sleep.
  std::expected<void, std::string> run(testing::ManualClock::Script script) {
    testing::ManualClock clock(std::move(script));
    return run_microphone_capture(audio, clock, shared);
  }
  // 50 ms of 16 kHz microphone and system sound.
  void tick(bool mic_alive) {
    const std::vector<int16_t> block(800, 1000);
    if (mic_alive && audio.deliver_i16(block)) delivered += block.size();
    system->append(block);
  }
};

uint64_t logged_number(const testing::LogCapture& log, const std::string& pattern) {
  std::smatch match;
  const std::string text = log.text();
  if (!std::regex_search(text, match, std::regex(pattern))) return UINT64_MAX;
  return std::stoull(match[1]);
}

// A 16 kHz microphone on the fake audio system: what it hands the input
// streams, and where on the track each buffer belongs: ending at the
// moment it arrived, silence between.
struct FakeMicrophone {
  pal::FakeAudioSystem audio;
  uint64_t offered = 0, refused = 0;
  std::vector<int16_t> expected;

  FakeMicrophone() { audio.set_default_input(device(16'000, 1, pal::SampleFormat::I16)); }
  void deliver(std::chrono::milliseconds at, size_t samples) {
    const std::vector<int16_t> buffer(samples, 1000);
    offered += buffer.size();
    expected.resize(static_cast<size_t>(at.count()) * 16 - buffer.size());
    expected.insert(expected.end(), buffer.begin(), buffer.end());
    if (!audio.deliver_i16(buffer)) refused += buffer.size();
  }
  // The track holds every buffer once, each in its place; answers its samples.
  std::vector<int16_t> expect_on(const Track& mic) const {
    std::vector<int16_t> samples(mic.length());
    mic.read(0, samples);
    EXPECT_EQ(refused, 0u) << "buffers the source delivered while no stream listened";
    EXPECT_EQ(static_cast<uint64_t>(std::ranges::count(samples, int16_t{1000})), offered);
    EXPECT_EQ(std::ranges::mismatch(samples, expected).in1 - samples.begin(), static_cast<ptrdiff_t>(samples.size()))
        << "first sample out of place";
    return samples;
  }
};

TEST(MicCapture, StallIsRebuiltAndTheOutagePaddedWithTheSystemTracksGrowth) {
  testing::LogCapture log("quil::audio");
  MicRig rig;
  rig.audio.set_default_input(device(16'000, 1, pal::SampleFormat::I16));
  auto ended = rig.run([&](std::chrono::milliseconds t) {
    // The device is unplugged from 1 s to 4 s while the system sound goes on.
    const bool present = t < 1000ms || t >= 4000ms;
    rig.audio.set_default_input(present ? std::optional(device(16'000, 1, pal::SampleFormat::I16)) : std::nullopt);
    rig.tick(present);
    if (t >= 9000ms) rig.shared.running->store(false);
  });
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_GE(rig.audio.inputs_opened(), 2u);
  EXPECT_EQ(std::ranges::count(log.lines(), std::string("warning capture: mic stream stalled — attempting reconnect")), 1);
  EXPECT_TRUE(log.has("warning capture: mic re-acquire failed: no audio input device available"));
  const uint64_t pad = logged_number(log, R"(capture: mic stream recovered \(silence pad (\d+) samples\))");
  ASSERT_NE(pad, UINT64_MAX) << log.text();
  EXPECT_EQ(rig.shared.mic->length(), rig.delivered + pad);
  // The outage lasted 3 s (48,000 system samples); detection takes up to
  // 600 ms, and the device is found again at the next back-off step (the
  // one of 2 s here) plus one poll.
  EXPECT_GE(pad, 48'000u - 9'600u);
  EXPECT_LE(pad, 48'000u + 2 * 16'000u + 3'200u);
  EXPECT_FALSE(rig.shared.mic_lost->load());
  EXPECT_TRUE(log.has("info capture: microphone stream stopped"));
}

// A microphone whose source is quiet at first, wakes late, or delivers in
// bursts, next to system sound that flows all along; its track is placed by
// the capture clock, as a recording's is.
TEST(MicCapture, QuietLateAndBurstySourcesLoseNothingAndStayAligned) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;  // the source's first buffer
    std::chrono::milliseconds burst;  // 0: a 50 ms buffer every 50 ms; else one buffer of this much audio every this often
    std::chrono::milliseconds end;
    bool stalls;  // whether a stall is to be declared
    std::chrono::milliseconds lost_from{0}, lost_to{0};  // sound the source never delivers
    uint64_t told_pad = 0;  // the silence the recovery's log line tells, once placed (0: not looked at)
  };
  const Case cases[] = {
      {"quiet for 2 s", 2000ms, 0ms, 5000ms, false},
      {"quiet for 70 s", 70'000ms, 0ms, 73'000ms, false},
      {"sound lost from 3 s to 3.9 s, back within the first wait", 1000ms, 0ms, 6000ms, true, 3000ms, 3900ms, 14'400},
      {"bursts of 1.5 s", 1000ms, 1500ms, 12'000ms, true},
      {"bursts of 3 s", 1000ms, 3000ms, 16'000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("quil::audio");
    FakeMicrophone heard;
    auto& audio = heard.audio;
    std::chrono::milliseconds last{0};
    auto system = std::make_shared<Track>("", "system");
    std::optional<MicCaptureShared> shared;
    testing::ManualClock clock([&](std::chrono::milliseconds t) {
      system->append(std::vector<int16_t>(800, 0));
      const bool due = t >= c.first && (c.burst == 0ms ? true : (t - c.first) % c.burst == 0ms) &&
                       !(t >= c.lost_from && t < c.lost_to);
      if (due) {
        last = t;
        heard.deliver(t, c.burst == 0ms || t == c.first ? 800 : static_cast<size_t>(c.burst.count()) * 16);
      }
      if (t >= c.end) shared->running->store(false);
    });
    shared.emplace(MicCaptureShared{std::make_shared<std::atomic<bool>>(true),
                                    std::make_shared<Track>("", "microphone", clock.now(), &clock), system,
                                    std::make_shared<std::atomic<bool>>(false), nullptr});
    ASSERT_TRUE(run_microphone_capture(audio, clock, *shared).has_value());
    const Track& mic = *shared->mic;
    // Every buffer ends at the moment it arrived, on the system track's time.
    const auto samples = heard.expect_on(mic);
    EXPECT_EQ(std::ranges::find(samples, int16_t{1000}) - samples.begin(), c.first.count() * 16 - 800);
    EXPECT_EQ(mic.length(), static_cast<uint64_t>(last.count()) * 16);
    EXPECT_GE(system->length(), mic.length());
    EXPECT_FALSE(shared->mic_lost->load());
    EXPECT_EQ(log.has("warning capture: mic stream stalled — attempting reconnect"), c.stalls) << log.text();
    if (c.told_pad > 0) {
      EXPECT_TRUE(log.has(fmt::format("info capture: mic stream recovered (silence pad {} samples)", c.told_pad)))
          << log.text();
    }
  }
}

// A source that delivers, pauses long enough to be taken for a stall, and
// brings 800 ms of sound at once just as the stalled stream is replaced:
// while its successor is being started, right after, or once it took over.
// Every buffer reaches the track once, ending where it arrived, the rest
// of the pause silence; then 50 ms buffers follow until the end.
TEST(MicCapture, SoundBroughtWhileAStalledStreamIsReplacedIsKeptOnceInPlace) {
  enum class When { Starting, JustStarted, TakenOver };
  struct Case {
    const char* name;
    When when;
    const char* told;  // what the handover logs
  };
  const Case cases[] = {
      {"while the successor starts", When::Starting, "info capture: mic stream resumed while its successor started; keeping it"},
      {"as the successor has started", When::JustStarted, "info capture: mic stream resumed while its successor started; keeping it"},
      {"once the successor took over", When::TakenOver, "info capture: mic stream rebuilt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("quil::audio");
    FakeMicrophone heard;
    auto& audio = heard.audio;
    std::optional<std::chrono::milliseconds> successor_started, burst_at;
    auto system = std::make_shared<Track>("", "system");
    std::optional<testing::ManualClock> clock;
    const auto deliver = [&](size_t samples) { heard.deliver(clock->elapsed(), samples); };
    const auto burst = [&] {
      burst_at = clock->elapsed();
      deliver(12'800);
    };
    audio.set_input_start_hook([&] {
      if (audio.inputs_opened() < 2 || successor_started) return;
      successor_started = clock->elapsed();
      if (c.when == When::Starting) burst();
    });
    std::optional<MicCaptureShared> shared;
    clock.emplace([&](std::chrono::milliseconds t) {
      system->append(std::vector<int16_t>(800, 0));
      if (t <= 1000ms) {
        deliver(800);
      } else if (!burst_at && successor_started &&
                 (c.when == When::JustStarted || (c.when == When::TakenOver && t >= *successor_started + 400ms))) {
        burst();
      } else if (burst_at && t > *burst_at) {
        deliver(800);
      }
      if (t >= 6000ms) shared->running->store(false);
    });
    shared.emplace(MicCaptureShared{std::make_shared<std::atomic<bool>>(true),
                                    std::make_shared<Track>("", "microphone", clock->now(), &*clock), system,
                                    std::make_shared<std::atomic<bool>>(false), nullptr});
    ASSERT_TRUE(run_microphone_capture(audio, *clock, *shared).has_value());
    ASSERT_TRUE(burst_at.has_value()) << log.text();
    EXPECT_EQ(heard.expect_on(*shared->mic).size(), heard.expected.size());
    EXPECT_TRUE(log.has("warning capture: mic stream stalled — attempting reconnect")) << log.text();
    EXPECT_TRUE(log.has(c.told)) << log.text();
    EXPECT_FALSE(shared->mic_lost->load());
  }
}

// The voice-armed microphone thread, its source carrying speech whenever
// it delivers, next to system sound that keeps to the clock (or whose
// output is paused at first). The source wakes late, loses a stretch of
// sound, or delivers in bursts; the microphone track starts at the onset
// and the head trim says where that is on the system track.
TEST(ArmedMicCapture, QuietLateLossyAndBurstySourcesLoseNothingAndStayAligned) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;  // when the source wakes
    int waking;                       // how many buffers of 50 ms it then delivers at once
    std::chrono::milliseconds every;  // then a buffer of all sound since the last, this often
    std::chrono::milliseconds lost_from, lost_to;  // sound the source never delivers
    std::chrono::milliseconds system_from;         // when the system output begins to deliver
    std::chrono::milliseconds end;
    bool stalls;
  };
  const Case cases[] = {
      {"quiet for 2 s, waking with 3 buffers", 2000ms, 3, 50ms, 0ms, 0ms, 0ms, 5000ms, false},
      {"quiet for 2 s, the output paused for 3 s", 2000ms, 1, 50ms, 0ms, 0ms, 3000ms, 6000ms, false},
      {"sound lost from 3 s to 4.2 s", 1000ms, 1, 50ms, 3000ms, 4200ms, 0ms, 7000ms, true},
      {"sound lost from 3 s to 8 s", 1000ms, 1, 50ms, 3000ms, 8000ms, 0ms, 11'000ms, true},
      {"bursts of 1.5 s", 1000ms, 1, 1500ms, 0ms, 0ms, 0ms, 12'000ms, true},
      {"bursts of 3 s", 1000ms, 1, 3000ms, 0ms, 0ms, 0ms, 16'000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("quil::audio");
    pal::FakeAudioSystem audio;
    audio.set_default_input(device(16'000, 1, pal::SampleFormat::I16));
    auto [sender, unused] = EventChannel::make();
    auto orchestrator = std::make_shared<VadOrchestratorState>(60, sender);
    orchestrator->lock().value()->arm();
    uint64_t offered = 0, refused = 0;
    std::optional<std::chrono::milliseconds> last;
    std::vector<int16_t> heard;  // from the recording's start: each buffer ending when it arrived
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<Track> system;
    testing::ManualClock clock([&](std::chrono::milliseconds t) {
      if (t >= c.system_from) system->append_silence(static_cast<uint64_t>(t.count()) * 16 - system->length());
      if (t < c.first || (t >= c.lost_from && t < c.lost_to)) return;
      if (last && *last < c.lost_to && t >= c.lost_to) last = c.lost_to;
      if (last && t - *last < c.every) return;
      const std::vector<int16_t> buffer(last ? (t - *last).count() * 16 : 800, 1000);
      for (int i = 0; i < (last ? 1 : c.waking); ++i) {
        offered += buffer.size();
        if (!audio.deliver_i16(buffer)) refused += buffer.size();
        heard.resize(t.count() * 16 - buffer.size() * (last ? 1 : c.waking - i));
        heard.insert(heard.end(), buffer.begin(), buffer.end());
      }
      last = t;
      if (t >= c.end) running->store(false);
    });
    system = std::make_shared<Track>("", "system", clock.now(), &clock);
    const ArmedCaptureShared shared{running,
                                    std::make_shared<Track>("", "microphone"),
                                    system,
                                    std::make_shared<std::atomic<uint64_t>>(0),
                                    std::make_shared<std::atomic<bool>>(false),
                                    orchestrator,
                                    {},
                                    clock.now()};
    ASSERT_TRUE(run_armed_microphone_capture(audio, clock, shared).has_value());
    const Track& mic = *shared.mic;
    std::vector<int16_t> samples(mic.length());
    mic.read(0, samples);
    EXPECT_EQ(refused, 0u) << "buffers the source delivered while no stream listened";
    EXPECT_EQ(static_cast<uint64_t>(std::ranges::count(samples, int16_t{1000})), offered);
    // The track starts with the sound the source woke with, heard just
    // before it arrived, and every buffer ends at the moment it arrived.
    EXPECT_EQ(shared.head_trim->load(), static_cast<uint64_t>(c.first.count()) * 16 - 800 * c.waking);
    EXPECT_EQ(samples.empty() ? -1 : samples.front(), 1000);
    EXPECT_EQ(shared.head_trim->load() + mic.length(), static_cast<uint64_t>(last->count()) * 16);
    const std::span<const int16_t> expected(heard.begin() + std::min<uint64_t>(shared.head_trim->load(), heard.size()), heard.end());
    EXPECT_EQ(std::ranges::mismatch(samples, expected).in1 - samples.begin(), static_cast<ptrdiff_t>(samples.size()))
        << "first sample out of place";
    EXPECT_FALSE(shared.mic_lost->load());
    EXPECT_EQ(log.has("warning capture(armed): mic stream stalled — attempting reconnect"), c.stalls) << log.text();
  }
}

TEST(MicCapture, SixtySecondsWithoutBuffersGiveTheMicrophoneUp) {
  testing::LogCapture log("quil::audio");
  MicRig rig;
  rig.audio.set_default_input(device(48'000, 2, pal::SampleFormat::F32));
  std::chrono::milliseconds last{0};
  auto ended = rig.run([&](std::chrono::milliseconds t) {
    last = t;
    if (t < 1000ms) rig.audio.deliver_f32(std::vector<float>(960, 0.1f));
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(rig.shared.mic_lost->load());
  EXPECT_TRUE(rig.shared.running->load());
  EXPECT_EQ(std::ranges::count(log.lines(), std::string("error capture: mic permanently lost — giving up, notifying")), 1);
  EXPECT_GT(last, 60'000ms);
  EXPECT_LT(last, 70'000ms);
  // Back-off 0.5, 1, 2, 4, then every 8 s.
  EXPECT_GE(rig.audio.inputs_opened(), 8u);
  EXPECT_LE(rig.audio.inputs_opened(), 12u);
}

TEST(MicCapture, ClearingRunningDuringABackOffEndsWithoutAnotherAttempt) {
  MicRig rig;
  rig.audio.set_default_input(device(16'000, 1, pal::SampleFormat::I16));
  std::chrono::milliseconds cleared_at{0}, last{0};
  size_t opened_when_cleared = 0;
  auto ended = rig.run([&](std::chrono::milliseconds t) {
    last = t;
    if (t < 500ms) rig.tick(true);
    if (t >= 1500ms && cleared_at == 0ms) {
      cleared_at = t;
      opened_when_cleared = rig.audio.inputs_opened();
      rig.shared.running->store(false);
    }
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(last, cleared_at);
  EXPECT_EQ(rig.audio.inputs_opened(), opened_when_cleared);
}

TEST(MicCapture, AStreamErrorWhileBuffersStillFlowIsRebuilt) {
  testing::LogCapture log("quil::audio");
  MicRig rig;
  rig.audio.set_default_input(device(16'000, 1, pal::SampleFormat::I16));
  auto ended = rig.run([&](std::chrono::milliseconds t) {
    rig.tick(true);
    if (t == 1000ms) rig.audio.raise_input_error("boom");
    if (t >= 3000ms) rig.shared.running->store(false);
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(log.has("error capture audio stream error: boom"));
  EXPECT_EQ(rig.audio.inputs_opened(), 2u);
  EXPECT_TRUE(log.has("info capture: mic stream rebuilt"));
}

TEST(MicCallbacks, CountEveryBufferFlagErrorsOnlyWhileRunningAndNotRebuilding) {
  testing::LogCapture log("quil::audio");
  pal::FakeAudioSystem audio;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto flags = std::make_shared<MicStreamFlags>();
  std::vector<int16_t> chunks;
  auto stream = build_mic_stream(
      audio, device(48'000, 1, pal::SampleFormat::F32), running,
      [&](std::span<const int16_t> chunk) { chunks.insert(chunks.end(), chunk.begin(), chunk.end()); }, nullptr, flags,
      kPlainMicTexts);
  ASSERT_TRUE(stream && (*stream)->start());
  std::vector<float> buffer(480);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i) / 32767.0f;
  audio.deliver_f32(buffer);
  ASSERT_EQ(chunks.size(), 160u);  // every third sample: 0, 3, ..., 477
  EXPECT_EQ(chunks[1], 3);
  EXPECT_EQ(chunks[159], 477);
  running->store(false);
  audio.deliver_f32(buffer);
  EXPECT_EQ(flags->callbacks.load(), 2u);
  EXPECT_EQ(chunks.size(), 160u);

  struct Case {
    bool running, rebuilding, flagged;
  };
  for (const auto& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    running->store(c.running);
    flags->rebuilding.store(c.rebuilding);
    flags->stream_error.store(false);
    audio.raise_input_error("device gone");
    EXPECT_EQ(flags->stream_error.load(), c.flagged) << c.running << c.rebuilding;
  }
  EXPECT_EQ(std::ranges::count(log.lines(), std::string("error capture audio stream error: device gone")), 3);
}

TEST(MicCapture, FirstStartFailuresEndTheThreadWithTheirText) {
  struct Case {
    std::optional<pal::InputDevice> device;
    std::optional<pal::PalError> query, open, start;
    std::string error;
  };
  const auto f32 = device(48'000, 1, pal::SampleFormat::F32);
  const Case cases[] = {
      {std::nullopt, {}, {}, {}, "no audio input device available"},
      {f32, pal::PalError::platform("x"), {}, {}, "failed to get default input config: Platform error: x"},
      {device(48'000, 1, pal::SampleFormat::U8), {}, {}, {}, "unsupported mic sample format: U8"},
      {f32, {}, pal::PalError::platform("y"), {}, "failed to build f32 input stream: Platform error: y"},
      {device(48'000, 1, pal::SampleFormat::I16), {}, pal::PalError::platform("y"), {}, "failed to build i16 input stream: Platform error: y"},
      {f32, {}, {}, pal::PalError::platform("z"), "failed to start input stream: Platform error: z"},
  };
  for (const auto& c : cases) {
    MicRig rig;
    rig.audio.set_default_input(c.device);
    rig.audio.fail_default_input(c.query);
    rig.audio.fail_open_input(c.open);
    rig.audio.fail_start_input(c.start);
    auto ended = rig.run({});
    ASSERT_FALSE(ended.has_value()) << c.error;
    EXPECT_EQ(ended.error(), c.error);
  }
}

}  // namespace
}  // namespace quil::audio
