#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

#include "audio/clock.hpp"
#include "audio/convert.hpp"
#include "audio/recording_files.hpp"
#include "audio/track.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<int16_t> wav_samples(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  std::vector<int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

std::vector<int16_t> constant(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

std::vector<int16_t> concat(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WavFile, CanonicalHeaderAndPrivateFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "sub" / "a.wav";
  const std::vector<int16_t> samples{1, -2, 32767};
  ASSERT_TRUE(write_wav(path, samples).has_value());
  const std::string expected_header(
      "RIFF\x2a\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x06\x00\x00\x00",
      44);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(bytes.substr(0, 44), expected_header);
  EXPECT_EQ(bytes.substr(44), std::string("\x01\x00\xfe\xff\xff\x7f", 6));
  struct stat file{}, folder{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "a.wav.partial"));

  ASSERT_TRUE(write_wav(dir.path() / "empty.wav", std::span<const int16_t>()).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "empty.wav"), 44u);
}

TEST(WavFile, UnwritablePlaceIsAnErrorAndLeavesNothing) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto written = write_wav(dir.path() / "file" / "a.wav", constant(3, 1));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("Failed to create directory for WAV: ")) << written.error();
}

TEST(Mix, SumsSaturatedToTheLongerLength) {
  EXPECT_EQ(mix_with_microphone(std::vector<int16_t>{30000, -30000, 5}, std::vector<int16_t>{10000, -10000}),
            (std::vector<int16_t>{32767, -32768, 5}));
  EXPECT_EQ(mix_with_microphone(std::vector<int16_t>{1}, std::vector<int16_t>{2, 3}), (std::vector<int16_t>{3, 3}));
  EXPECT_TRUE(mix_with_microphone({}, {}).empty());
}

TEST(TrailingTrim, KeepsTwoSecondsAfterTheLastSoundWithinTheRules) {
  struct Case {
    const char* name;
    std::vector<int16_t> track;
    uint64_t keep;
  };
  const Case cases[] = {
      {"60 s, last 20 s digital zero", concat({constant(640'000, 3000), constant(320'000, 0)}), 672'000},
      {"12 s silent after 1 s keeps 8 s", concat({constant(16'000, 3000), constant(176'000, 0)}), 128'000},
      {"10 s silent after 1 s: only 2 s would go", concat({constant(16'000, 3000), constant(144'000, 0)}), 160'000},
      {"7 s silent after 1 s keeps 3 s", concat({constant(16'000, 3000), constant(96'000, 0)}), 48'000},
      {"all digital silence", constant(200'000, 0), 200'000},
      {"quiet tail at 184 (below -45 dBFS) is silence", concat({constant(16'000, 3000), constant(176'000, 184)}), 128'000},
      {"quiet tail at 185 (above -45 dBFS) is sound", concat({constant(16'000, 3000), constant(176'000, 185)}), 192'000},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed_length(SpanSource(c.track)), c.keep) << c.name;
  }
}

TEST(Dominance, OneValuePerWindowAndTheSidecarsExactText) {
  // Windows of 4,000 samples: mic only, equal, system only, 1:3, 1:2, and a
  // short last window where only the system track still has samples.
  const auto mic = concat({constant(4000, 1000), constant(4000, 500), constant(4000, 0), constant(4000, 1000),
                           constant(4000, 100)});
  const auto system = concat({constant(4000, 0), constant(4000, -500), constant(4000, 700), constant(4000, 3000),
                              constant(4000, 200), constant(10, 9000)});
  const auto values = speaker_dominance_envelope(SpanSource(mic), SpanSource(system), 16'000, 250);
  EXPECT_EQ(dominance_json(values, 250), R"({"dominance":[1,0,-1,-0.5,-0.33333334,-1],"window_ms":250})");
  EXPECT_FLOAT_EQ(speaker_dominance_envelope(SpanSource(constant(10, 1)), SpanSource({}), 16'000, 250)[0],
                  static_cast<float>(1.0 / 1.000001));
  EXPECT_TRUE(speaker_dominance_envelope(SpanSource({}), SpanSource({}), 16'000, 250).empty());
  EXPECT_EQ(dominance_json({}, 250), R"({"dominance":[],"window_ms":250})");
}

class SaveRecording : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* suffix) const { return dir_.path() / (std::string("m1") + suffix); }
  testing::TempDir dir_;
};

TEST_F(SaveRecording, ArmedHeadTrimAlignsTheSystemTrackAndWritesTheSidecar) {
  testing::LogCapture log("quil::audio");
  const auto mic = constant(32'000, 1000);
  auto system = concat({constant(48'000, 7), constant(32'000, 2000)});
  auto saved = save_recording(dir_.path(), "m1", SpanSource(mic), SpanSource(system), 48'000);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->samples, 32'000u);
  EXPECT_EQ(wav_samples(file(".wav")), constant(32'000, 3000));
  EXPECT_TRUE(log.has("info capture: armed A/V align — trimmed 48000 system head samples (3.00s)")) << log.text();
  EXPECT_TRUE(log.has("info capture: mixing mic (32000 samples) + system (32000 aligned samples)"));
  EXPECT_EQ(read_file(file(".spkdom.json")).substr(0, 17), R"({"dominance":[-0.)");
  EXPECT_FALSE(std::filesystem::exists(file(".mic.wav")));
}

TEST_F(SaveRecording, OneSidedRecordingsHaveNoSidecar) {
  const auto voice = concat({constant(16'000, 1000), constant(8'000, 0)});
  struct Case {
    const char* name;
    std::vector<int16_t> mic, system;
  };
  for (const auto& c : {Case{"system empty", voice, {}}, Case{"microphone empty", {}, voice}}) {
    testing::TempDir dir;
    auto saved = save_recording(dir.path(), "m1", SpanSource(c.mic), SpanSource(c.system), 0);
    ASSERT_TRUE(saved.has_value()) << c.name;
    EXPECT_EQ(wav_samples(dir.path() / "m1.wav"), voice) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "m1.spkdom.json")) << c.name;
  }
}

TEST_F(SaveRecording, DebugSplitWritesBothRawTracksEvenWhenTheVariableIsEmpty) {
  testing::ScopedEnv env;
  env.set("QUIL_DEBUG_SPLIT_AUDIO", "");
  const auto mic = constant(100, 1);
  const auto system = constant(300, 2);
  ASSERT_TRUE(save_recording(dir_.path(), "m1", SpanSource(mic), SpanSource(system), 50).has_value());
  EXPECT_EQ(wav_samples(file(".mic.wav")), mic);
  EXPECT_EQ(wav_samples(file(".system.wav")), system);
  EXPECT_EQ(wav_samples(file(".wav")).size(), 250u);
}

TEST(Conversion, DownMixAndSampleScale) {
  MicConverter stereo_f32(2, 16'000);
  const std::vector<float> f{0.5f, -0.5f, 1.0f, 1.0f, 0.25f};
  auto chunk = stereo_f32.convert_f32(f);
  EXPECT_EQ(std::vector<int16_t>(chunk.begin(), chunk.end()), (std::vector<int16_t>{0, 32767}));

  MicConverter mono_f32(1, 16'000);
  const std::vector<float> scale{1.5f, -2.0f, 0.99999f, std::nanf(""), -1.0f};
  chunk = mono_f32.convert_f32(scale);
  EXPECT_EQ(std::vector<int16_t>(chunk.begin(), chunk.end()), (std::vector<int16_t>{32767, -32767, 32766, 0, -32767}));

  MicConverter stereo_i16(2, 16'000);
  const std::vector<int16_t> frames{-32768, -32767, 1, 2, -1, 0, -3, 0, 5};
  auto ints = stereo_i16.convert_i16(frames);
  EXPECT_EQ(std::vector<int16_t>(ints.begin(), ints.end()), (std::vector<int16_t>{-32767, 1, 0, -1}));
  EXPECT_TRUE(stereo_i16.convert_i16(std::vector<int16_t>{7}).empty());
}

TEST(Conversion, DenoisesOnlyFloatStreamsAt48k) {
  struct Halver : NoiseProcessor {
    void process_48k(std::span<const float> in, std::vector<float>& out) override {
      for (float x : in) out.push_back(x / 2);
    }
  };
  const std::vector<float> buffer(480, 0.5f);
  MicConverter at48(1, 48'000, std::make_shared<Halver>());
  MicConverter at44(1, 44'100, std::make_shared<Halver>());
  EXPECT_EQ(at48.convert_f32(buffer)[0], 8191);
  EXPECT_EQ(at44.convert_f32(buffer)[0], 16383);
}

TEST(Resampler, KeepsPhaseAcrossBuffers) {
  // 48 kHz: every third sample, whatever the buffer size.
  CaptureResampler resampler(48'000);
  std::vector<int16_t> in(512), out(resampler.max_output(512)), all;
  int16_t next = 0;
  for (int b = 0; b < 3; ++b) {
    for (auto& s : in) s = next++;
    const size_t n = resampler.process(in, out);
    all.insert(all.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  }
  ASSERT_EQ(all.size(), 512u);  // positions 0, 3, ..., 1533; 1535 waits for its right neighbour
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int16_t>(3 * i)) << i;
}

TEST(Resampler, OneHourOf512FrameBuffersDoesNotDrift) {
  for (const uint32_t rate : {44'100u, 48'000u}) {
    CaptureResampler resampler(rate);
    const std::vector<int16_t> in(512, 100);
    std::vector<int16_t> out(resampler.max_output(512));
    const uint64_t input = uint64_t{rate} * 3600 / 512 * 512;
    uint64_t produced = 0;
    for (uint64_t done = 0; done < input; done += 512) produced += resampler.process(in, out);
    const double exact = static_cast<double>(input) * 16'000 / rate;
    EXPECT_LE(std::abs(static_cast<double>(produced) - exact), 1.0) << rate;
  }
}

TEST(TrackSpool, SamplesGoToAPrivateSpoolAndOverflowBecomesSilence) {
  testing::TempDir dir;
  Track track(dir.path() / "t.spool", "microphone");
  ASSERT_TRUE(track.spooled());
  track.push(constant(100, 5));
  track.collect();
  track.push(constant(Track::kQueueSeconds * kTrackRate + 50, 9));  // 50 do not fit
  track.collect();
  track.append_silence(3);
  EXPECT_EQ(track.length(), 100u + Track::kQueueSeconds * kTrackRate + 50 + 3);
  const auto tail = track.tail(54);
  EXPECT_EQ(tail, concat({constant(1, 9), constant(53, 0)}));
  ASSERT_TRUE(track.finish().has_value());
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "t.spool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), track.length() * 2);
  track.remove_spool();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.spool"));
}

TEST(TrackSpool, AnUnwritableSpoolKeepsTheSamplesInMemoryAndSaysSo) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "taken.spool") << "someone else's";
  Track track(dir.path() / "taken.spool", "system");
  EXPECT_FALSE(track.spooled());
  track.append(std::vector<int16_t>{1, 2, 3});
  EXPECT_EQ(track.tail(2), (std::vector<int16_t>{2, 3}));
  auto finished = track.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "3 samples of the system track are only in memory");
  EXPECT_EQ(read_file(dir.path() / "taken.spool"), "someone else's");
}

}  // namespace
}  // namespace quil::audio

namespace quil::audio {
namespace {

// A clock the test steps by hand.
class SteppedTrackClock : public CaptureClock {
 public:
  explicit SteppedTrackClock(time_point start) : now_(start) {}
  time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration; }

 private:
  time_point now_;
};

TEST(TrackSpool, FirstSamplesArePlacedAtTheTimeTheyWereHeard) {
  // The stream delivered its first 100 ms one second after the recording
  // began: they wait for their placement window, then 0.9 s of silence go
  // first. Later buffers are not moved.
  const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SteppedTrackClock clock(origin);
  Track track("", "microphone", origin, &clock);
  clock.sleep_for(std::chrono::milliseconds(1'000));
  track.push(constant(1'600, 5));
  track.collect();
  EXPECT_EQ(track.length(), 0u);
  clock.sleep_for(kPlacementWindow);
  track.collect();
  EXPECT_EQ(track.length(), 16'000u);
  EXPECT_EQ(track.tail(1'600), constant(1'600, 5));
  track.push(constant(10, 6));
  track.collect();
  EXPECT_EQ(track.length(), 16'010u);
  // Without an origin nothing is padded.
  Track plain("", "system");
  plain.align_first(std::chrono::steady_clock::now() + std::chrono::seconds(5), 1);
  plain.append(constant(3, 1));
  EXPECT_EQ(plain.length(), 3u);
}

// A source that hands over 1.5 s of sound at once, 2.5 s into the
// recording, reaches the queue in two pushes with a collect between them
// (a busy machine): the whole burst ends where it arrived, so it is the
// sound of 1 to 2.5 s, and the track does not run ahead of the clock. A
// source that then delivers in real time is placed by its buffer's arrival.
TEST(TrackSpool, ABurstCollectedHalfwayIsPlacedWhereItsSoundBelongs) {
  const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SteppedTrackClock clock(origin);
  Track track("", "microphone", origin, &clock);
  clock.sleep_for(std::chrono::milliseconds(2'500));
  track.push(constant(4'000, 7));
  track.collect();
  clock.sleep_for(std::chrono::milliseconds(5));
  track.push(constant(20'000, 7));
  clock.sleep_for(std::chrono::milliseconds(45));
  track.collect();
  clock.sleep_for(std::chrono::milliseconds(450));
  track.collect();
  EXPECT_NEAR(static_cast<double>(track.length()), 2.505 * 16'000, 160.0);
  EXPECT_EQ(track.tail(24'000), constant(24'000, 7));

  // After an outage a real-time source's first buffer is placed once its
  // placement window has passed, by when it arrived.
  clock.sleep_for(std::chrono::milliseconds(1'800));
  const uint64_t before = track.length();
  track.place_next_by_clock();
  track.push(constant(800, 9));
  track.collect();
  EXPECT_EQ(track.length(), before);
  clock.sleep_for(kPlacementWindow);
  track.collect();
  EXPECT_NEAR(static_cast<double>(track.length()), 4.805 * 16'000, 160.0);
  EXPECT_EQ(track.tail(800), constant(800, 9));
}

// A real-time source's buffers of 10 ms, one of them taken 30 ms late by a
// busy process before the first collect: the track starts where the
// buffers taken on time say its first sound was heard, not 30 ms later, as
// the late one alone would have it. The same holds after an outage.
TEST(TrackSpool, ALateBufferDoesNotMoveWhereTheSoundIsPlaced) {
  const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SteppedTrackClock clock(origin);
  Track track("", "microphone", origin, &clock);
  // Heard from 0.99 s on; the buffers end at 1.00, 1.01, 1.02 and 1.03 s,
  // the last one taken at 1.06 s.
  clock.sleep_for(std::chrono::milliseconds(1'000));
  for (int i = 0; i < 3; ++i) {
    track.push(constant(160, 3));
    clock.sleep_for(std::chrono::milliseconds(10));
  }
  clock.sleep_for(std::chrono::milliseconds(30));
  track.push(constant(160, 3));
  clock.sleep_for(std::chrono::milliseconds(1));
  track.collect();
  clock.sleep_for(kPlacementWindow);
  track.collect();
  EXPECT_EQ(track.length(), 15'840u + 640u);
  EXPECT_EQ(track.tail(640), constant(640, 3));

  // After an outage: heard again from 3.00 s on, the first buffer taken on
  // time at 3.01 s, the next two together 20 ms late (at 3.04 s).
  clock.sleep_for(std::chrono::milliseconds(1'449));
  track.place_next_by_clock();
  track.push(constant(160, 4));
  clock.sleep_for(std::chrono::milliseconds(30));
  track.push(constant(160, 4));
  track.push(constant(160, 4));
  clock.sleep_for(std::chrono::milliseconds(1));
  track.collect();
  clock.sleep_for(kPlacementWindow);
  track.collect();
  EXPECT_EQ(track.length(), 48'000u + 480u);
  EXPECT_EQ(track.tail(480), constant(480, 4));
}

// A real-time source's buffers of 10 ms, heard from 990 ms on (the first
// ends at 1,000 ms) and again after an outage from 2,990 ms on, while the
// owner collects every 50 ms, as the capture thread does. A busy machine
// takes the first buffers late, every one taken before the owner's first
// collect among them; buffers taken on time come only after it. The track
// starts where the buffers taken on time say, at 990 ms and 2,990 ms.
TEST(TrackSpool, FirstBuffersAllTakenLateDoNotMoveWhereTheSoundIsPlaced) {
  struct Case {
    const char* name;
    int (*taken)(int end, int first_end);  // when the buffer ending at end is taken (ms)
  };
  const Case cases[] = {
      {"the first five taken together 45 ms after the first ended",
       [](int end, int first_end) { return end < first_end + 50 ? first_end + 45 : end; }},
      {"each of the first ten taken 30 ms late, the next two with the one after them",
       [](int end, int first_end) { return end < first_end + 100 ? end + 30 : std::max(end, first_end + 120); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    SteppedTrackClock clock(origin);
    Track track("", "microphone", origin, &clock);
    struct Event {
      int at;     // ms
      int value;  // 0: the owner collects; -1: the outage is noticed; else a buffer of 160 samples of this value
    };
    std::vector<Event> events;
    for (const auto& [first_end, last_end, value] : {std::tuple{1'000, 1'600, 3}, std::tuple{3'000, 4'000, 4}}) {
      for (int end = first_end; end <= last_end; end += 10) events.push_back({c.taken(end, first_end), value});
    }
    for (int at = 997; at <= 4'500; at += 50) events.push_back({at, 0});
    events.push_back({2'000, -1});
    std::ranges::stable_sort(events, {}, &Event::at);
    for (const auto& event : events) {
      clock.sleep_for(std::chrono::milliseconds(event.at) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - origin));
      if (event.value > 0) {
        track.push(constant(160, static_cast<int16_t>(event.value)));
      } else if (event.value < 0) {
        track.place_next_by_clock();
      } else {
        track.collect();
      }
    }
    std::vector<int16_t> samples(track.length());
    track.read(0, samples);
    EXPECT_EQ(std::ranges::find(samples, int16_t{3}) - samples.begin(), 990 * 16);
    EXPECT_EQ(std::ranges::count(samples, int16_t{3}), 61 * 160);
    EXPECT_EQ(std::ranges::find(samples, int16_t{4}) - samples.begin(), 2'990 * 16);
    EXPECT_EQ(std::ranges::count(samples, int16_t{4}), 101 * 160);
    EXPECT_EQ(samples.size(), 4'000u * 16);
  }
}

}  // namespace
}  // namespace quil::audio
