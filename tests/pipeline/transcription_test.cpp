#include "pipeline/transcription.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "pipeline_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quil::pipeline::testing {
namespace {

using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using Windows = std::vector<std::pair<size_t, size_t>>;

TEST(ChunkWindowsTest, OneHourChunksOverlapByFifteenSeconds) {
  struct Case {
    size_t samples;
    Windows windows;
  } cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {57'600'000, {{0, 57'600'000}}},
      {57'600'001, {{0, 57'600'000}, {57'360'000, 57'600'001}}},
      // The tail past the last full step is no longer than the overlap: no
      // window for it alone.
      {57'360'000 + 240'000, {{0, 57'600'000}}},
      {115'200'000, {{0, 57'600'000}, {57'360'000, 114'960'000}, {114'720'000, 115'200'000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_windows(c.samples), c.windows) << c.samples;
}

TEST(SilenceTest, OnlyAPeakAboveTwentyNineCounts) {
  struct Case {
    std::vector<int16_t> samples;
    bool silent;
  } cases[] = {{{}, true}, {{0, 29, -29}, true}, {{0, 30}, false}, {{-30}, false}, {{-32768}, false}};
  for (const auto& c : cases) EXPECT_EQ(is_silent_audio(c.samples), c.silent) << ::testing::PrintToString(c.samples);
}

TEST(ReadWavSamplesTest, ReadsTheDataChunkOrFallsBackToRawBytes) {
  quil::testing::TempDir dir;
  std::vector<int16_t> samples = {1, -2, 32767, -32768};
  auto wav = dir.path() / "a.wav";
  ASSERT_TRUE(audio::write_wav(wav, samples));
  EXPECT_EQ(read_wav_samples(wav).value(), samples);

  auto broken = quil::testing::write_file(dir.path() / "b.wav", std::string("\x01\x00\xff\x7f\x05", 5));
  EXPECT_EQ(read_wav_samples(broken).value(), (std::vector<int16_t>{1, 32767})) << "an odd last byte is dropped";

  auto missing = dir.path() / "none.wav";
  EXPECT_EQ(read_wav_samples(missing).error(),
            "Failed to read audio file " + missing.string() + ": No such file or directory");
}

TEST(PlaceholderTest, EndsAtTheRecordingsLength) {
  EXPECT_EQ(transcribe_via_whisper("/nowhere", 160'000).at(0).end_sec, 10.0);
  auto none = transcribe_via_whisper("/nowhere", 0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].end_sec, 0.0);
  EXPECT_EQ(none[0].text, kOnDevicePlaceholder);
  EXPECT_FALSE(none[0].speaker);
}

TEST(SpeakerHintTest, TwoToThirtyTwoAttendees) {
  EXPECT_EQ(speaker_hint(1), std::nullopt);
  EXPECT_EQ(speaker_hint(2), 2u);
  EXPECT_EQ(speaker_hint(32), 32u);
  EXPECT_EQ(speaker_hint(33), std::nullopt);
}

class ScribeDispatchTest : public PipelineTest {
 protected:
  // Ten seconds in chunks of four with one second of overlap: windows
  // [0,4) [3,7) [6,10) seconds.
  static constexpr ChunkPlan kSmallPlan{64'000, 16'000};
  std::vector<int16_t> samples_ = std::vector<int16_t>(160'000, 1000);

  auto dispatch() {
    auto client = runtime_.scribe();
    return transcribe_scribe_dispatch(&*client, samples_, 3, runtime_.sleep, kSmallPlan);
  }
  // Answers the requests in order from the list, then the last forever.
  void answer(std::vector<FakeResponse> replies) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    speech_.on("POST", "/v1/speech-to-text", [replies, next](const FakeRequest&) {
      size_t i = (*next)++;
      return replies[std::min(i, replies.size() - 1)];
    });
  }
  // The word at 1 s into its chunk, after the shared second.
  static FakeResponse ok(const std::string& word) {
    return {.body = scribe_reply({{"speaker_0", "-"}, {"speaker_0", word}})};
  }
  static FakeResponse status(int code) { return {.status = code, .body = R"({"detail":"x"})"}; }
};

TEST_F(ScribeDispatchTest, EachWindowIsSentOnceWithTheHintAndTheTextsAreStitched) {
  answer({ok("一"), ok("二"), ok("三")});
  auto segments = dispatch();
  ASSERT_TRUE(segments) << segments.error().message();
  auto requests = speech_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    std::string wav;
    for (const auto& p : r.parts) {
      if (p.name == "file") wav = p.content;
      if (p.name == "num_speakers") {
        EXPECT_EQ(p.content, "3");
      }
      if (p.name == "language_code") {
        EXPECT_EQ(p.content, "ja");
      }
    }
    EXPECT_EQ(wav.size(), 44u + 2 * 64'000) << "every window is four seconds";
  }
  std::string text;
  for (const auto& s : *segments) text += s.text;
  EXPECT_NE(text.find("一"), std::string::npos);
  EXPECT_NE(text.find("三"), std::string::npos);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ScribeDispatchTest, TransientErrorsAreRetriedFourTimesWithGrowingWaits) {
  // Chunk 0: 429 four times then success; chunk 1: 503 five times (given
  // up); chunk 2: success.
  answer({status(429), status(429), status(429), status(429), ok("一"), status(503), status(503), status(503),
          status(503), status(503), ok("三")});
  auto segments = dispatch();
  ASSERT_TRUE(segments);
  EXPECT_EQ(speech_.requests().size(), 11u);
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{500, 1000, 1500, 2000, 500, 1000, 1500, 2000}));
  std::string text;
  for (const auto& s : *segments) text += s.text;
  EXPECT_EQ(text.find("二"), std::string::npos);
  EXPECT_NE(text.find("三"), std::string::npos) << "the chunk after a skipped one is used";
}

TEST_F(ScribeDispatchTest, ARefusedKeyIsNotRetriedAndAllChunksFailingGiveTheFirstError) {
  answer({status(401)});
  auto segments = dispatch();
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error().code(), "unauthorized");
  EXPECT_EQ(segments.error().user_message(), "ElevenLabs API キーが無効です (キーを確認して再設定してください)");
  EXPECT_EQ(speech_.requests().size(), 3u) << "each chunk tried once";
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ScribeDispatchTest, NoClientIsAMissingKey) {
  auto result = transcribe_scribe_dispatch(nullptr, samples_, std::nullopt, runtime_.sleep, kSmallPlan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "missing_api_key");
  EXPECT_TRUE(speech_.requests().empty());
}

}  // namespace
}  // namespace quil::pipeline::testing
