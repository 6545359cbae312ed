#include "asr/scribe_stream.hpp"

#include <gtest/gtest.h>

#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "support/channel_wait.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fake.hpp"

namespace quil::asr::scribe_stream_test {
namespace {

using quil::testing::LogCapture;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeHandshake;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;

constexpr const char* kXiKey = "xi-secret-77";

ScribeStreamClient fake_scribe(const WsFakeServer& fake, std::string key = kXiKey) {
  ScribeStreamOptions options;
  options.ws_url = fake.url();
  options.ws.handshake_timeout = std::chrono::milliseconds(2000);
  return ScribeStreamClient(std::move(key), std::move(options));
}

TEST(ScribeStreamMessages, AudioIsBase64OfLittleEndianSamples) {
  const std::vector<int16_t> samples = {1, -1};
  EXPECT_EQ(scribe_audio_message(samples),
            R"({"audio_base_64":"AQD//w==","message_type":"input_audio_chunk","sample_rate":16000})");
  EXPECT_EQ(scribe_audio_message({}), R"({"audio_base_64":"","message_type":"input_audio_chunk","sample_rate":16000})");
  EXPECT_EQ(scribe_commit_message(),
            R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
}

TEST(ScribeStreamMessages, TheLanguageIsPercentEncodedInTheQuery) {
  EXPECT_EQ(scribe_stream_target("ja"),
            "/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000&language_code=ja"
            "&commit_strategy=manual");
  EXPECT_EQ(scribe_stream_target("en&commit_strategy=vad"),
            "/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000"
            "&language_code=en%26commit_strategy%3Dvad&commit_strategy=manual");
}

TEST(ScribeStreamSession, ChunksThenCommitAndTheTranscriptsComeBack) {
  LogCapture logs("quil::asr::scribe_stream");
  WsFakeServer fake([](WsFakeSession& s) {
    s.send_text(R"({"message_type":"session_started","session_id":"s1"})");
    s.read();
    s.send_text(R"({"message_type":"partial_transcript","text":"こん","language_code":"ja"})");
    s.send_text(R"({"message_type":"partial_transcript"})");
    s.send_text(R"({"message_type":"partial_transcript","text":""})");
    s.send_text(R"({"message_type":"quota_warning","error":"near the limit"})");
    s.send_text(R"({"message_type":"keepalive"})");
    s.send_text(R"({"text":"no type"})");
    s.send_text(R"({"message_type":"partial_transcript","text":"a","text":"b"})");
    s.read_until([](const WsFakeFrame& f) { return f.data.find(R"("commit":true)") != std::string::npos; });
    s.send_text(R"({"message_type":"committed_transcript_with_timestamps","text":"こんにちは","words":[]})");
    s.send_text(R"({"message_type":"committed_transcript","text":"。"})");
    s.read();  // the client's close
  });
  auto client = fake_scribe(fake);
  auto session = client.start_streaming(std::nullopt);
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->audio.send(std::vector<int16_t>{1, -1}));
  ASSERT_TRUE(session->audio.send(std::vector<int16_t>{256, 3, 0}));
  ASSERT_TRUE(session->audio.send(std::nullopt));
  (void)session->audio.send(std::vector<int16_t>{9});  // after the commit: never read

  auto transcripts = quil::testing::read_until_closed(session->transcripts);
  ASSERT_TRUE(transcripts.has_value());
  EXPECT_EQ(*transcripts, (std::vector<StreamTranscript>{{"こん", "ja", false},
                                                         {"", std::nullopt, false},
                                                         {"こんにちは", std::nullopt, true},
                                                         {"。", std::nullopt, true}}));
  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.finished(0); }));
  auto upgrade = fake.upgrade(0);
  EXPECT_EQ(upgrade.target, scribe_stream_target("ja"));
  EXPECT_EQ(upgrade.header("xi-api-key"), kXiKey);
  EXPECT_EQ(upgrade.target.find(kXiKey), std::string::npos);
  auto frames = fake.frames(0);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].data, scribe_audio_message(std::vector<int16_t>{1, -1}));
  EXPECT_EQ(frames[1].data, R"({"audio_base_64":"AAEDAAAA","message_type":"input_audio_chunk","sample_rate":16000})");
  EXPECT_EQ(frames[2].data, scribe_commit_message());
  EXPECT_TRUE(frames[0].text && frames[1].text && frames[2].text);
  EXPECT_TRUE(frames[3].close);
  EXPECT_TRUE(logs.has("info [scribe-stream] session started (scribe_v2_realtime)"));
  EXPECT_TRUE(logs.has("error [scribe-stream] server quota_warning: near the limit"));
  EXPECT_TRUE(logs.has("debug [scribe-stream] msg keepalive"));
  EXPECT_TRUE(logs.contains(R"(warning [scribe-stream] json parse: duplicate field `text`)"));
  EXPECT_TRUE(logs.contains(R"(— body: {"message_type":"partial_transcript","text":"a","text":"b"})"));
  EXPECT_TRUE(logs.has("info [scribe-stream] receiver task ended"));
  EXPECT_FALSE(logs.contains(kXiKey));
}

TEST(ScribeStreamSession, AHugeUnreadableMessageIsLoggedOnlyInPart) {
  LogCapture logs("quil::asr::scribe_stream");
  WsFakeServer fake([](WsFakeSession& s) {
    s.send_text(std::string(200'000, 'q'));
    s.close(1000, "");
  });
  auto session = fake_scribe(fake).start_streaming(std::nullopt);
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(quil::testing::read_until_closed(session->transcripts).has_value());
  EXPECT_TRUE(logs.contains("— body: " + std::string(300, 'q')));
  for (const auto& line : logs.lines()) EXPECT_LT(line.size(), 1000u);
}

TEST(ScribeStreamSession, AServiceThatGoesSilentEndsTheSession) {
  WsFakeServer fake([](WsFakeSession& s) { s.hold(); });  // answers nothing, not even a ping
  ScribeStreamOptions options;
  options.ws_url = fake.url();
  options.ws.idle_timeout = std::chrono::milliseconds(400);
  auto session = ScribeStreamClient(kXiKey, std::move(options)).start_streaming(std::nullopt);
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->audio.send(std::vector<int16_t>{1, 2, 3}));
  EXPECT_TRUE(quil::testing::read_until_closed(session->transcripts).has_value())
      << "the transcripts were still open after 10 s";
}

TEST(ScribeStreamSession, AfterTheServiceGoesTheNextChunkIsNotSent) {
  struct Case {
    std::string name;
    std::function<void(WsFakeSession&)> end;
  };
  const std::vector<Case> cases = {
      {"close", [](WsFakeSession& s) { s.close(1000, "bye"); }},
      {"drop", [](WsFakeSession& s) { s.drop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsFakeServer fake([&c](WsFakeSession& s) {
      s.send_text(R"({"message_type":"committed_transcript","text":"x"})");
      c.end(s);
    });
    auto client = fake_scribe(fake);
    auto session = client.start_streaming("en");
    ASSERT_TRUE(session.has_value()) << session.error();
    auto transcripts = quil::testing::read_until_closed(session->transcripts);
    ASSERT_TRUE(transcripts.has_value());
    EXPECT_EQ(*transcripts, (std::vector<StreamTranscript>{{"x", std::nullopt, true}}));
    // The sender task reads this chunk, sees the session over and stops;
    // pushes after that fail.
    (void)session->audio.send(std::vector<int16_t>{1});
    EXPECT_TRUE(quil::testing::eventually([&] { return !session->audio.receiver_alive(); }));
    EXPECT_FALSE(session->audio.send(std::vector<int16_t>{2}));
    ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.finished(0); }));
    for (const auto& frame : fake.frames(0)) EXPECT_TRUE(frame.close) << "no audio after the end";
  }
}

TEST(ScribeStreamSession, StartFailuresAreReportedAndCarryNoKey) {
  WsFakeServer refusing({}, [](size_t) { return WsFakeHandshake::Refuse401; });
  auto refused = fake_scribe(refusing).start_streaming("ja");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().ends_with("(HTTP 401 Unauthorized)")) << refused.error();
  EXPECT_EQ(refused.error().find(kXiKey), std::string::npos);

  WsFakeServer fake;
  auto bad_key = fake_scribe(fake, "xi\r\nX-Injected: 1").start_streaming("ja");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error(), "header: invalid header value");
  EXPECT_EQ(fake.connections(), 0u);

  quil::testing::ScopedEnv env;
  env.set(std::string(kElevenLabsWsUrlVariable), "ws://api.example.com");
  auto bad_address = ScribeStreamClient(kXiKey).start_streaming("ja");
  ASSERT_FALSE(bad_address.has_value());
  EXPECT_EQ(bad_address.error(),
            "request build: QUIL_ELEVENLABS_WS_URL must be a wss URL, or a ws URL on a loopback address");
}

TEST(ScribeStreamClientKeys, TheEnvironmentServesWhenTheStoreHasNoKey) {
  quil::testing::ScopedEnv env;
  quil::testing::TempDir home;
  env.set("HOME", home.path().string());
  security::KeyManager keychain(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>());
  env.unset("ELEVENLABS_API_KEY");
  EXPECT_FALSE(ScribeStreamClient::from_secret_store(keychain).has_value());
  env.set("ELEVENLABS_API_KEY", "");
  EXPECT_FALSE(ScribeStreamClient::from_secret_store(keychain).has_value());
  env.set("ELEVENLABS_API_KEY", "xi-env");
  EXPECT_TRUE(ScribeStreamClient::from_secret_store(keychain).has_value());
}

}  // namespace
}  // namespace quil::asr::scribe_stream_test
