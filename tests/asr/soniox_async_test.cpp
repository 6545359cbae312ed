#include "asr/soniox_async.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "asr/scribe.hpp"
#include "support/log_capture.hpp"
#include "support/soniox_fake.hpp"
#include "support/temp_dir.hpp"

namespace quil::asr::soniox_test {
namespace {

using quil::testing::FakeResponse;
using quil::testing::SonioxFake;
using Kind = AsyncError::Kind;

// Time that passes only when the poll loop sleeps.
struct FakeTime {
  std::chrono::steady_clock::time_point t{};
  PollClock clock() {
    return PollClock{[this] { return t; }, [this](std::chrono::milliseconds d) { t += d; }};
  }
};

class SonioxAsyncTest : public ::testing::Test {
 protected:
  std::filesystem::path wav(double seconds, uint32_t rate = 16000) {
    auto path = dir_.path() / "m1.wav";
    std::string bytes = pcm_i16_to_wav(std::vector<int16_t>(static_cast<size_t>(seconds * 16000), 5), 16000);
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xff);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  SonioxAsyncClient client() { return SonioxAsyncClient("sx-secret", http::Client::build(10).value(), fake_.url(), time_.clock()); }

  quil::testing::TempDir dir_;
  SonioxFake fake_;
  FakeTime time_;
};

const std::vector<std::string> kWholeFlow = {
    "POST /v1/files", "POST /v1/transcriptions", "GET /v1/transcriptions/job-9", "GET /v1/transcriptions/job-9",
    "GET /v1/transcriptions/job-9/transcript", "DELETE /v1/transcriptions/job-9", "DELETE /v1/files/file-7"};

TEST_F(SonioxAsyncTest, UploadsStartsPollsFetchesThenDeletesWhatItLeftOnTheService) {
  fake_.set_job_states({"processing", "completed"});
  fake_.set_transcript(R"({"tokens":[{"text":"Hel","start_ms":0,"end_ms":100,"speaker":"1","is_final":true},)"
                       R"({"text":"lo","start_ms":100,"end_ms":200,"speaker":"1"},)"
                       R"({"text":" there","start_ms":2300,"end_ms":2500,"speaker":"1"}],"extra":1})");
  auto path = wav(0.25);
  quil::testing::LogCapture log("quil::asr::soniox_async");
  auto segments = client().transcribe_file(path, "meeting-1");
  ASSERT_TRUE(segments) << segments.error().message();
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0], (meetings::TranscriptSegment{"Speaker 1", 0.0, 0.2, "Hello", std::nullopt}));
  EXPECT_EQ((*segments)[1], (meetings::TranscriptSegment{"Speaker 1", 2.3, 2.5, " there", std::nullopt}));

  EXPECT_EQ(fake_.calls(), kWholeFlow);
  auto requests = fake_.requests();
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer sx-secret") << r.path;
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].name, "file");
  EXPECT_EQ(requests[0].parts[0].filename, "m1.wav");
  EXPECT_EQ(requests[0].parts[0].content_type, "audio/wav");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(requests[0].parts[0].content, std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body,
            R"({"enable_speaker_diarization":true,"file_id":"file-7","language_hints":["ja","en"],"model":"stt-async-v4"})");
  EXPECT_TRUE(log.contains("soniox-async: transcribe_file start (meeting=meeting-1, duration=0s, timeout=180)")) << log.text();
  EXPECT_TRUE(log.contains("soniox-async: produced 2 segments")) << log.text();
  EXPECT_FALSE(log.contains("sx-secret"));
  EXPECT_EQ(time_.t.time_since_epoch(), std::chrono::seconds(3)) << "one poll interval between the two polls";
}

TEST_F(SonioxAsyncTest, AJobThatNeverFinishesTimesOutWithThePollingTimeSpentAndIsDeleted) {
  fake_.set_job_states({"processing"});
  auto result = client().transcribe_file(wav(10), "m");
  ASSERT_FALSE(result);
  // 10 s of audio: a limit of 185 s; polls at 0, 3, ..., 183 s; the check
  // before the next one sees 186 s.
  EXPECT_EQ(result.error(), (AsyncError{Kind::Timeout, "", 186}));
  EXPECT_EQ(result.error().message(), "Soniox async job timed out after 186s");
  auto calls = fake_.calls();
  EXPECT_EQ(std::ranges::count(calls, "GET /v1/transcriptions/job-9"), 62);
  EXPECT_EQ(calls.back(), "DELETE /v1/files/file-7");
  EXPECT_EQ(calls[calls.size() - 2], "DELETE /v1/transcriptions/job-9");
}

TEST_F(SonioxAsyncTest, RefusalsAndBadAnswersEndTheCallWithTheirErrors) {
  struct Case {
    const char* method;
    const char* path;
    FakeResponse answer;
    AsyncError error;
    size_t deletes;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/files", {.status = 401, .body = "bad key", .content_type = "text/plain"},
       {Kind::Api, "upload failed: HTTP 401 Unauthorized body=bad key"}, 0},
      {"POST", "/v1/files", {.body = R"({"ok":true})"}, {Kind::Parse, R"(upload: missing id in {"ok":true})"}, 0},
      {"POST", "/v1/transcriptions", {.status = 429, .body = "{}"},
       {Kind::Api, "create_job failed: HTTP 429 Too Many Requests body={}"}, 1},
      {"POST", "/v1/transcriptions", {.body = R"({"id":5})"}, {Kind::Parse, R"(create_job: missing id in {"id":5})"}, 1},
      {"GET", "/v1/transcriptions/job-9", {.body = R"({"status":"error","error_message":"bad audio"})"},
       {Kind::Api, R"(job error: {"error_message":"bad audio","status":"error"})"}, 2},
      {"GET", "/v1/transcriptions/job-9/transcript", {.status = 500, .body = "oops"},
       {Kind::Api, "fetch_transcript failed: HTTP 500 Internal Server Error body=oops"}, 2},
      // A huge answer is quoted only in part.
      {"POST", "/v1/files", {.status = 500, .body = std::string(20000, 'e'), .content_type = "text/plain"},
       {Kind::Api, "upload failed: HTTP 500 Internal Server Error body=" + std::string(300, 'e')}, 0},
      {"POST", "/v1/files", {.body = R"({"x":")" + std::string(20000, 'z') + R"("})"},
       {Kind::Parse, R"(upload: missing id in {"x":")" + std::string(294, 'z')}, 0},
  };
  for (const auto& c : cases) {
    SonioxFake fake;
    fake.answer(c.method, c.path, c.answer);
    auto result = SonioxAsyncClient("k", http::Client::build(10).value(), fake.url(), time_.clock())
                      .transcribe_file(wav(1), "m");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
    auto calls = fake.calls();
    EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& s) { return s.starts_with("DELETE"); }), c.deletes)
        << c.path;
  }
}

TEST_F(SonioxAsyncTest, NonJsonWhilePollingIsAParseErrorAndBadTokensToo) {
  fake_.answer("GET", "/v1/transcriptions/job-9", FakeResponse{.status = 502, .body = "<html>", .content_type = "text/html"});
  auto poll = client().transcribe_file(wav(1), "m");
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().kind, Kind::Parse);

  SonioxFake fake;
  fake.set_transcript(R"({"tokens":[{"text":"a","start_ms":-5}]})");
  auto tokens = SonioxAsyncClient("k", http::Client::build(10).value(), fake.url(), time_.clock()).transcribe_file(wav(1), "m");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().kind, Kind::Parse);
  EXPECT_TRUE(tokens.error().message().starts_with("Parse error: ")) << tokens.error().message();
}

TEST_F(SonioxAsyncTest, AZeroSampleRateFailsBeforeAnyRequest) {
  auto result = client().transcribe_file(wav(1, 0), "m");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (AsyncError{Kind::Io, "invalid sample_rate=0"}));
  EXPECT_TRUE(fake_.calls().empty());
  auto missing = read_wav_duration(dir_.path() / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("I/O error: wav open ")) << missing.error().message();
}

TEST(SonioxTimeLimit, AtLeastThreeMinutesPlusHalfTheDuration) {
  EXPECT_EQ(job_time_limit(0), 180u);
  EXPECT_EQ(job_time_limit(10), 185u);
  EXPECT_EQ(job_time_limit(3600), 1980u);
  EXPECT_EQ(job_time_limit(-1000), 180u);
  EXPECT_EQ(job_time_limit(std::nan("")), 180u);
}

TEST(SonioxTranscript, TokensMissingOrNullGiveNoSegments) {
  for (const char* body : {"{}", R"({"tokens":null})"}) {
    auto tokens = parse_transcript_tokens(body);
    ASSERT_TRUE(tokens) << body;
    EXPECT_TRUE(tokens->empty());
  }
  for (const char* bad : {R"({"tokens":[{"start_ms":1}]})", R"({"tokens":[{"text":"a","end_ms":1.5}]})",
                          R"({"tokens":[{"text":"a","speaker":1}]})", R"({"tokens":[],"tokens":[]})"}) {
    EXPECT_FALSE(parse_transcript_tokens(bad)) << bad;
  }
}

TokenRaw tok(std::string text, std::optional<uint64_t> start, std::optional<uint64_t> end,
             std::optional<std::string> speaker = "1") {
  return TokenRaw{std::move(text), start, end, std::move(speaker), std::nullopt};
}

TEST(TokensToSegments, SplitsOnSpeakerChangesAndSilencesOfTwoSeconds) {
  struct Case {
    const char* label;
    std::vector<TokenRaw> tokens;
    std::vector<meetings::TranscriptSegment> segments;
  };
  const std::vector<Case> cases = {
      {"no tokens", {}, {}},
      {"no start times: one segment over the whole file",
       {tok("a", std::nullopt, 5), tok("b", std::nullopt, std::nullopt)},
       {{std::nullopt, 0.0, 42.0, "ab", std::nullopt}}},
      {"a gap of exactly 2000 ms splits",
       {tok("a", 0, 1000), tok("b", 3000, 3500)},
       {{"Speaker 1", 0.0, 1.0, "a", std::nullopt}, {"Speaker 1", 3.0, 3.5, "b", std::nullopt}}},
      {"a gap of 1999 ms does not", {tok("a", 0, 1000), tok("b", 2999, 3500)}, {{"Speaker 1", 0.0, 3.5, "ab", std::nullopt}}},
      {"labelled and unlabelled alternate",
       {tok("a", 0, 100), tok("b", 100, 200, std::nullopt), tok("c", 200, 300)},
       {{"Speaker 1", 0.0, 0.1, "a", std::nullopt},
        {std::nullopt, 0.1, 0.2, "b", std::nullopt},
        {"Speaker 1", 0.2, 0.3, "c", std::nullopt}}},
      {"an earlier end never shortens the segment",
       {tok("a", 0, 900), tok("b", 100, 200)},
       {{"Speaker 1", 0.0, 0.9, "ab", std::nullopt}}},
      {"a token without times starts at the last end",
       {tok("a", 500, 900), tok("b", std::nullopt, std::nullopt, "2")},
       {{"Speaker 1", 0.5, 0.9, "a", std::nullopt}, {"Speaker 2", 0.9, 0.9, "b", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_to_segments(c.tokens, 42.0), c.segments) << c.label;
}

}  // namespace
}  // namespace quil::asr::soniox_test
