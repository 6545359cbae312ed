#include "asr/scribe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quil::asr::scribe_test {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::RawHttpServer;
using Kind = ScribeError::Kind;

constexpr const char* kReply =
    R"({"language_code":"ja","text":"こんにちは 田中です","words":[)"
    R"({"text":"こんにちは","start":0.1,"end":0.5,"type":"word","speaker_id":"speaker_0"},)"
    R"({"text":" ","start":0.5,"end":0.6,"type":"spacing","speaker_id":"speaker_0"},)"
    R"({"text":"田中です","start":0.7,"end":1.2,"type":"word","speaker_id":"speaker_1"}]})";

ScribeClient client_for(const std::string& url) { return ScribeClient("xi-secret", http::Client::build(10).value(), url); }

TEST(ScribeRequest, SendsTheFieldsInOrderWithTheKeyInAHeaderOnly) {
  RawHttpServer raw(RawHttpServer::json_reply(kReply));
  std::vector<int16_t> samples = {1, -2, 300};
  auto reply = client_for(raw.url()).transcribe_pcm_i16(samples, 16000, 4, "ja");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "こんにちは 田中です");
  EXPECT_EQ(reply->language_code, "ja");
  ASSERT_EQ(reply->words.size(), 3u);
  EXPECT_EQ(reply->words[1], (ScribeWord{" ", 0.5, 0.6, "spacing", "speaker_0"}));

  ASSERT_EQ(raw.requests().size(), 1u);
  const std::string sent = raw.requests()[0];
  EXPECT_TRUE(sent.starts_with("POST /v1/speech-to-text HTTP/1.1\r\n")) << sent.substr(0, 80);
  EXPECT_NE(sent.find("\r\nxi-api-key: xi-secret\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("xi-secret"), sent.find("xi-api-key: ") + 12) << "the key appears once, in its header";
  size_t at = 0;
  for (std::string_view field :
       {R"(name="model_id")", "scribe_v2", R"(name="diarize")", "true",
        R"(name="file"; filename="audio.wav")", "Content-Type: audio/wav", R"(name="num_speakers")", "4",
        R"(name="language_code")", "ja"}) {
    auto found = sent.find(field, at);
    ASSERT_NE(found, std::string::npos) << field << " after byte " << at;
    at = found + field.size();
  }
  std::string wav = pcm_i16_to_wav(samples, 16000);
  EXPECT_NE(sent.find(wav), std::string::npos) << "the WAV goes out unchanged";
}

TEST(ScribeRequest, HintsOutsideTwoToThirtyTwoAndAnEmptyLanguageAreLeftOut) {
  struct Case {
    std::optional<uint32_t> hint;
    std::optional<std::string> language;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {1, "", {"diarize", "file", "model_id"}},
      {33, std::nullopt, {"diarize", "file", "model_id"}},
      {2, "en", {"diarize", "file", "language_code", "model_id", "num_speakers"}},
      {32, std::nullopt, {"diarize", "file", "model_id", "num_speakers"}},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    fake.on("POST", "/v1/speech-to-text", FakeResponse{.body = R"({"text":""})"});
    ASSERT_TRUE(client_for(fake.url()).transcribe_wav_bytes("RIFF", c.hint, c.language));
    std::vector<std::string> names;
    auto requests = fake.requests();
    for (const auto& part : requests.at(0).parts) names.push_back(part.name);
    std::ranges::sort(names);
    EXPECT_EQ(names, c.names) << c.hint.value_or(0);
  }
}

TEST(ScribeRequest, ErrorStatusesMapToKindsCodesAndTexts) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string code;
    std::string message;
  };
  const std::string long_body = std::string(299, 'x') + "語尾";  // cut after 300 characters, not bytes
  const std::vector<Case> cases = {
      {401, "invalid key", Kind::Unauthorized, "unauthorized",
       "unauthorized (401): HTTP 401 Unauthorized: invalid key"},
      {402, "no credit", Kind::PaymentRequired, "payment_required",
       "payment required (402): HTTP 402 Payment Required: no credit"},
      {429, "slow down", Kind::RateLimited, "rate_limited",
       "rate limited (429): HTTP 429 Too Many Requests: slow down"},
      {403, "forbidden", Kind::Server, "server", "server error: HTTP 403 Forbidden: forbidden"},
      {500, long_body, Kind::Server, "server",
       "server error: HTTP 500 Internal Server Error: " + std::string(299, 'x') + "語"},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    fake.on("POST", "/v1/speech-to-text", FakeResponse{.status = c.status, .body = c.body, .content_type = "text/plain"});
    auto reply = client_for(fake.url()).transcribe_wav_bytes("RIFF", std::nullopt, std::nullopt);
    ASSERT_FALSE(reply) << c.status;
    EXPECT_EQ(reply.error().kind(), c.kind) << c.status;
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
  }
}

TEST(ScribeRequest, UnreadableRepliesAndBrokenConnectionsAreParseAndNetworkErrors) {
  FakeHttpServer fake;
  fake.on("POST", "/v1/speech-to-text", FakeResponse{.body = "<html>gateway</html>", .content_type = "text/html"});
  auto html = client_for(fake.url()).transcribe_wav_bytes("RIFF", std::nullopt, std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind(), Kind::Parse);
  EXPECT_TRUE(html.error().message().starts_with("parse error: json: ")) << html.error().message();
  EXPECT_EQ(html.error().user_message(), "文字起こしに失敗しました (サーバーエラー)");

  fake.on("POST", "/v1/speech-to-text", FakeResponse{.body = R"({"language_code":"ja"})"});
  auto no_text = client_for(fake.url()).transcribe_wav_bytes("RIFF", std::nullopt, std::nullopt);
  ASSERT_FALSE(no_text);
  EXPECT_NE(no_text.error().message().find("missing field `text`"), std::string::npos) << no_text.error().message();

  fake.on("POST", "/v1/speech-to-text", FakeResponse{.body = R"({"text":"a","text":"b"})"});
  auto twice = client_for(fake.url()).transcribe_wav_bytes("RIFF", std::nullopt, std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `text`"), std::string::npos);

  // The reply's head arrives, then the connection is reset mid-body.
  RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"text\":", true);
  auto reset = client_for(cut.url()).transcribe_wav_bytes("RIFF", std::nullopt, std::nullopt);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), Kind::Network);
  EXPECT_TRUE(reset.error().message().starts_with("HTTP error: send: ")) << reset.error().message();
  EXPECT_EQ(reset.error().code(), "network");
  EXPECT_EQ(reset.error().message().find("xi-secret"), std::string::npos);
}

TEST(ScribeRequest, AFileIsStreamedFromDiskAsTheSameFilePart) {
  quil::testing::TempDir dir;
  std::string wav = pcm_i16_to_wav(std::vector<int16_t>(1000, 7), 16000);
  std::ofstream(dir.path() / "m.wav", std::ios::binary) << wav;
  FakeHttpServer fake;
  fake.on("POST", "/v1/speech-to-text", FakeResponse{.body = R"({"text":"ok"})"});
  ASSERT_TRUE(client_for(fake.url()).transcribe_wav_file(dir.path() / "m.wav", std::nullopt, "ja"));
  const auto parts = fake.requests().at(0).parts;
  auto file = std::ranges::find(parts, std::string("file"), &quil::testing::FakeFormPart::name);
  ASSERT_NE(file, parts.end());
  EXPECT_EQ(file->filename, "audio.wav");
  EXPECT_EQ(file->content_type, "audio/wav");
  EXPECT_EQ(file->content, wav);
}

TEST(ScribeErrors, UserMessagesAreJapaneseAndTheMissingKeyHasItsOwnText) {
  ScribeError missing(Kind::MissingApiKey);
  EXPECT_EQ(missing.code(), "missing_api_key");
  EXPECT_EQ(missing.message(), "ELEVENLABS_API_KEY not set");
  EXPECT_EQ(missing.user_message(), "ElevenLabs API キーが設定されていません (設定 > API キー で登録してください)");
  EXPECT_EQ(ScribeError(Kind::RateLimited, "x").user_message(),
            "ElevenLabs の利用上限に達しました (時間をおいて再試行してください)");
  EXPECT_EQ(ScribeError(Kind::Network, "x").user_message(),
            "文字起こしサーバーに接続できませんでした (ネットワークを確認してください)");
}

TEST(PcmToWav, HeaderFieldsAndSamplesLittleEndian) {
  std::string empty = pcm_i16_to_wav({}, 16000);
  ASSERT_EQ(empty.size(), 44u);
  auto u32 = [](const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
  };
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(empty, 24), 16000u);
  EXPECT_EQ(u32(empty, 28), 32000u);
  EXPECT_EQ(empty.substr(36, 4), "data");
  EXPECT_EQ(u32(empty, 40), 0u);

  std::vector<int16_t> samples = {-2, 258};
  std::string two = pcm_i16_to_wav(samples, 8000);
  EXPECT_EQ(u32(two, 4), 40u);
  EXPECT_EQ(u32(two, 40), 4u);
  EXPECT_EQ(two.substr(44), std::string("\xfe\xff\x02\x01", 4));
}

TEST(SpeakerLabel, NumberedIdsCountFromOneOthersStayAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"speaker_0", "Speaker 1"},   {"speaker_12", "Speaker 13"}, {"speaker_+3", "Speaker 4"},
      {"speaker_", "speaker_"},     {"speaker_-1", "speaker_-1"}, {"spk_a", "spk_a"},
      {"speaker_1x", "speaker_1x"}, {"speaker_18446744073709551615", "Speaker 18446744073709551616"},
      {"speaker_18446744073709551616", "speaker_18446744073709551616"}};
  for (const auto& [id, label] : cases) EXPECT_EQ(speaker_label(id), label) << id;
}

TEST(SegmentsFromWords, GroupsBySpeakerShiftsByOffsetAndKeepsOnlySpokenWordTimings) {
  std::vector<ScribeWord> items = {{"Hello", 0.1, 0.5, "word", "speaker_0"},
                                   {" ", 0.5, 0.6, "spacing", std::nullopt},
                                   {"Hi", 0.7, 0.9, "word", "speaker_1"}};
  auto segments = segments_from_words(items, "Hello Hi", 100, 160);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speaker, "Speaker 1");
  EXPECT_EQ(segments[0].text, "Hello");
  EXPECT_DOUBLE_EQ(segments[0].start_sec, 100.1);
  EXPECT_DOUBLE_EQ(segments[0].end_sec, 100.6);
  ASSERT_TRUE(segments[0].words);
  ASSERT_EQ(segments[0].words->size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].words->at(0).start, 100.1);
  EXPECT_DOUBLE_EQ(segments[0].words->at(0).end, 100.5);
  EXPECT_EQ(segments[0].words->at(0).speaker_id, "speaker_0");
  EXPECT_EQ(segments[1].speaker, "Speaker 2");
  EXPECT_DOUBLE_EQ(segments[1].start_sec, 100.7);
  EXPECT_DOUBLE_EQ(segments[1].end_sec, 100.9);
}

TEST(SegmentsFromWords, UnlabelledRepliesBecomeOneSegmentOfTheFullText) {
  std::vector<ScribeWord> unlabelled = {{"はい", 0.0, 0.4, "word", std::nullopt}, {"ええ", 0.5, 0.9, "word", std::nullopt}};
  auto one = segments_from_words(unlabelled, "はい、ええ", 30, 90);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (meetings::TranscriptSegment{std::nullopt, 30, 90, "はい、ええ", std::nullopt}));
  EXPECT_TRUE(segments_from_words(unlabelled, "", 30, 90).empty());
  // A non-word item with a speaker id does not make the reply labelled.
  EXPECT_EQ(segments_from_words({{"(笑)", 0, 1, "audio_event", "speaker_0"}}, "(笑)", 0, 5).size(), 1u);
}

TEST(SegmentsFromWords, WhiteSpaceOnlyGroupsAreDroppedWithTheirLabel) {
  std::vector<ScribeWord> items = {{"A", 0, 1, "word", "speaker_0"},
                                   {" ", 1, 2, "word", "speaker_1"},
                                   {"B", 2, 3, "word", "speaker_0"},
                                   {"C", std::nullopt, std::nullopt, "word", "speaker_0"}};
  auto segments = segments_from_words(items, "A B", 0, 3);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].text, "BC");
  EXPECT_EQ(segments[1].speaker, "Speaker 1");
  ASSERT_TRUE(segments[1].words);
  EXPECT_EQ(segments[1].words->size(), 1u) << "a word without any time carries no timing";
}

}  // namespace
}  // namespace quil::asr::scribe_test
