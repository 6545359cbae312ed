#include "asr/soniox.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/channel_wait.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/ws_fake.hpp"

namespace quil::asr::soniox_test {
namespace {

using quil::testing::LogCapture;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeHandshake;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;
using namespace std::chrono_literals;

constexpr const char* kSonioxKey = "sk-live-4f9a";

std::string soniox_dictation(const std::string& hint) {
  return R"({"audio_format":"pcm_s16le","client_reference_id":"quil-type-mode","enable_dictation":true,)"
         R"("enable_global_speaker_diarization":false,"enable_profanity_filter":false,)"
         R"("enable_streaming_finalization":true,"language_hints":[")" +
         hint + R"("],"model":"stt-rt-preview","num_channels":1,"sample_rate":16000})";
}

TEST(SonioxConfig, MessagesAreCompactSortedAndCarryNoKey) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {build_config_message(std::nullopt), soniox_dictation("ja")},
      {build_config_message(""), soniox_dictation("ja")},
      {build_config_message("en"), soniox_dictation("en")},
      {build_meeting_config_message(R"(m"1\x)"),
       R"({"audio_format":"pcm_s16le","client_reference_id":"quil-meeting-m\"1\\x","enable_dictation":true,)"
       R"("enable_global_speaker_diarization":true,"enable_profanity_filter":false,)"
       R"("enable_streaming_finalization":true,"language_hints":["ja","en"],"model":"stt-rt-preview",)"
       R"("num_channels":1,"sample_rate":16000})"},
      {build_translation_config_message("ja", "en"),
       R"({"audio_format":"pcm_s16le","client_reference_id":"quil-rt-translate","enable_dictation":false,)"
       R"("enable_global_speaker_diarization":false,"enable_profanity_filter":false,)"
       R"("enable_streaming_finalization":true,"language_hints":["ja"],"model":"stt-rt-preview",)"
       R"("num_channels":1,"sample_rate":16000,"translation":{"target_language":"en","type":"one_way"}})"},
      {build_translation_config_message("", ""),
       R"({"audio_format":"pcm_s16le","client_reference_id":"quil-rt-translate","enable_dictation":false,)"
       R"("enable_global_speaker_diarization":false,"enable_profanity_filter":false,)"
       R"("enable_streaming_finalization":true,"language_hints":[""],"model":"stt-rt-preview",)"
       R"("num_channels":1,"sample_rate":16000,"translation":{"target_language":"","type":"one_way"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SonioxMessages, PcmBytesAreLittleEndianPairs) {
  const std::vector<int16_t> samples = {1, -2, 32767};
  EXPECT_EQ(pcm_to_bytes(samples), (AudioFrame{0x01, 0x00, 0xFE, 0xFF, 0xFF, 0x7F}));
  EXPECT_TRUE(pcm_to_bytes({}).empty());
}

TEST(SonioxMessages, TokensGroupIntoRunsOfTheSameFlags) {
  using R = TranscriptResult;
  struct Case {
    std::string message;
    std::optional<std::vector<R>> want;
  };
  const std::vector<Case> cases = {
      {R"({"tokens":[{"text":"今日","start_ms":0,"end_ms":300,"is_final":true},)"
       R"({"text":"は","start_ms":300,"end_ms":500,"is_final":true},)"
       R"({"text":" 晴れ","start_ms":500,"end_ms":900}]})",
       std::vector<R>{{"今日は", 1.0, 0, 500, true, false}, {" 晴れ", 0.8, 500, 900, false, false}}},
      // A translation token starts a new result even with the same final flag.
      {R"({"tokens":[{"text":"a","end_ms":10,"is_final":true},{"text":"b","start_ms":20,"end_ms":30,)"
       R"("is_final":true,"translation":true}]})",
       std::vector<R>{{"a", 1.0, 0, 10, true, false}, {"b", 1.0, 20, 30, true, true}}},
      // A later group without its own start begins at the previous end;
      // alternating flags give one result per run.
      {R"({"tokens":[{"text":"x","start_ms":5,"end_ms":8},{"text":"y","is_final":true,"end_ms":12},)"
       R"({"text":"z","start_ms":null}]})",
       std::vector<R>{{"x", 0.8, 5, 8, false, false}, {"y", 1.0, 8, 12, true, false}, {"z", 0.8, 12, 12, false, false}}},
      // An empty first token does not close a group: its start stays.
      {R"({"tokens":[{"text":"","start_ms":7,"is_final":true},{"text":"q","start_ms":9,"end_ms":11}]})",
       std::vector<R>{{"q", 0.8, 7, 11, false, false}}},
      {R"({"tokens":[]})", std::nullopt},
      {R"({"finished":true})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"tokens":[{"text":""},{"text":""}]})", std::nullopt},
      {R"({"tokens":[{"text":"a"},{"start_ms":1}]})", std::nullopt},
      {R"({"tokens":[{"text":"a","text":"b"}]})", std::nullopt},
      {R"({"tokens":[{"text":"a"}],"finished":true,"finished":true})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_soniox_response(c.message), c.want) << c.message;
}

TEST(SonioxMessages, ErrorTextsFollowTheirKinds) {
  using K = SonioxError::Kind;
  const std::vector<std::pair<SonioxError, std::string>> cases = {
      {{K::MissingApiKey, {}}, "SONIOX_API_KEY environment variable not set"},
      {{K::WebSocket, "WebSocket stream ended unexpectedly"},
       "WebSocket connection failed: WebSocket stream ended unexpectedly"},
      {{K::Send, "Broken pipe"}, "failed to send data: Broken pipe"},
      {{K::MaxReconnect, {}}, "max reconnection attempts exceeded"},
      {{K::Json, "expected value"}, "JSON parse error: expected value"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(SonioxRetry, DelaysDoubleFromHalfASecondUpTo15Seconds) {
  const std::vector<std::pair<int, int64_t>> cases = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000},
                                                      {5, 8000}, {6, 15000}, {40, 15000}};
  for (auto [failures, ms] : cases) EXPECT_EQ(soniox_retry_delay(failures).count(), ms) << failures;
}

// ---- Sessions against the loopback fake.

struct SonioxSleeps {
  std::mutex mutex;
  std::vector<int64_t> ms;
  std::vector<int64_t> all() {
    std::lock_guard lock(mutex);
    return ms;
  }
};

SonioxClient fake_soniox(const WsFakeServer& fake, const std::shared_ptr<SonioxSleeps>& sleeps,
                         std::chrono::milliseconds handshake = 5s) {
  SonioxOptions options;
  options.ws_url = fake.url();
  options.sleep = [sleeps](std::chrono::milliseconds d) {
    std::lock_guard lock(sleeps->mutex);
    sleeps->ms.push_back(d.count());
  };
  options.ws.handshake_timeout = handshake;
  return SonioxClient(kSonioxKey, std::move(options));
}

bool is_end_frame(const WsFakeFrame& f) { return !f.text && !f.close && f.data.empty(); }

const char* const kFinalHello =
    R"({"tokens":[{"text":"こんにちは","start_ms":0,"end_ms":400,"is_final":true}],"finished":true})";

TEST(SonioxSession, StreamsAudioAndDeliversTheLastWordsWithTheFinish) {
  LogCapture logs("quil::asr::soniox");
  WsFakeServer fake([](WsFakeSession& s) {
    s.read();  // the configuration
    s.read();  // the first frame: something is coming
    s.send_text(R"({"tokens":[{"text":"こん","start_ms":0,"end_ms":200}]})");
    s.read_until(is_end_frame);
    s.send_text(kFinalHello);
  });
  auto sleeps = std::make_shared<SonioxSleeps>();
  auto client = fake_soniox(fake, sleeps);
  auto session = client.start_streaming();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  const std::vector<int16_t> first = {1, -2, 3};
  const std::vector<int16_t> second = {32767, -32768};
  ASSERT_TRUE(session->audio.send(pcm_to_bytes(first)));
  auto partial = quil::testing::next_within(session->results);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (TranscriptResult{"こん", 0.8, 0, 200, false, false}));
  EXPECT_TRUE(client.connected());
  ASSERT_TRUE(session->audio.send(pcm_to_bytes(second)));
  session->audio.close();

  auto rest = quil::testing::read_until_closed(session->results);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, (std::vector<TranscriptResult>{{"こんにちは", 1.0, 0, 400, true, false}}));
  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.finished(0); }));

  EXPECT_EQ(fake.connections(), 1u);
  auto upgrade = fake.upgrade(0);
  EXPECT_EQ(upgrade.target, "/transcribe-websocket");
  EXPECT_EQ(upgrade.header("Authorization"), std::string("Bearer ") + kSonioxKey);
  auto frames = fake.frames(0);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[0].data, build_config_message("ja"));
  EXPECT_EQ(frames[1].data, std::string("\x01\x00\xFE\xFF\x03\x00", 6));
  EXPECT_EQ(frames[2].data, std::string("\xFF\x7F\x00\x80", 4));
  EXPECT_FALSE(frames[1].text || frames[2].text);
  EXPECT_TRUE(is_end_frame(frames[3]));
  EXPECT_TRUE(frames[4].close) << "the client closes after the finish";
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(sleeps->all().empty());
  EXPECT_TRUE(logs.has("info soniox config → " + build_config_message("ja")));
  EXPECT_TRUE(logs.has("info audio channel closed, sending empty frame to finalize"));
  EXPECT_TRUE(logs.has("info soniox stream ended cleanly"));
  EXPECT_FALSE(logs.contains(kSonioxKey));
}

TEST(SonioxSession, AFinishWithTokensWhileStreamingDeliversThemFirst) {
  LogCapture logs;  // the default levels: what the log file keeps
  WsFakeServer fake([](WsFakeSession& s) {
    s.read();
    s.send_text(R"({"tokens":[{"text":"は","start_ms":0,"end_ms":100}]})");
    s.send_text(kFinalHello);
  });
  auto sleeps = std::make_shared<SonioxSleeps>();
  auto client = fake_soniox(fake, sleeps);
  auto session = client.start_streaming_for_meeting("m-1");
  ASSERT_TRUE(session.has_value());
  auto results = quil::testing::read_until_closed(session->results);  // the audio sender is still held
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(*results, (std::vector<TranscriptResult>{{"は", 0.8, 0, 100, false, false},
                                                     {"こんにちは", 1.0, 0, 400, true, false}}));
  EXPECT_FALSE(session->audio.send({1, 2})) << "the task has ended";
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_EQ(fake.frames(0).at(0).data, build_meeting_config_message("m-1"));
  EXPECT_TRUE(logs.has("info soniox finished signal received"));
  EXPECT_TRUE(logs.has("info soniox stream ended cleanly"));
  EXPECT_FALSE(logs.contains("こんにちは")) << "speech stays out of the log by default";
}

TEST(SonioxSession, FailuresReconnectSixTimesWithBackOffThenGiveUp) {
  struct Case {
    std::string name;
    WsFakeServer::Script script;
    WsFakeHandshake handshake;
    std::string first_warning;  // the start of attempt 1's line
  };
  const std::vector<Case> cases = {
      {"service error",
       [](WsFakeSession& s) {
         s.read();
         s.send_text(R"({"error_code":401,"error_message":"Invalid API key"})");
       },
       WsFakeHandshake::Accept,
       "warning soniox connection error (attempt 1/5): WebSocket connection failed: Soniox API error 401: "
       "Invalid API key. Retrying in 500ms"},
      {"error without message",
       [](WsFakeSession& s) {
         s.read();
         s.send_text(R"({"error_code":503})");
       },
       WsFakeHandshake::Accept,
       "warning soniox connection error (attempt 1/5): WebSocket connection failed: Soniox API error 503: "
       "unknown error. Retrying in 500ms"},
      {"abrupt drop",
       [](WsFakeSession& s) {
         s.read();
         s.drop();
       },
       WsFakeHandshake::Accept,
       "warning soniox connection error (attempt 1/5): WebSocket connection failed: WebSocket stream ended "
       "unexpectedly. Retrying in 500ms"},
      {"refused upgrade", {}, WsFakeHandshake::Refuse401, "(HTTP 401 Unauthorized). Retrying in 500ms"},
      {"silent server", {}, WsFakeHandshake::Hang, "warning soniox connection error (attempt 1/5): WebSocket "
                                                   "connection failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("quil::asr::soniox");
    WsFakeServer fake(c.script, [h = c.handshake](size_t) { return h; });
    auto sleeps = std::make_shared<SonioxSleeps>();
    auto client = fake_soniox(fake, sleeps, 300ms);
    auto session = client.start_streaming();
    ASSERT_TRUE(session.has_value());
    auto results = quil::testing::read_until_closed(session->results, 20s);
    ASSERT_TRUE(results.has_value()) << "the task should have given up";
    EXPECT_TRUE(results->empty());
    EXPECT_EQ(fake.connections(), 6u);
    EXPECT_EQ(sleeps->all(), (std::vector<int64_t>{500, 1000, 2000, 4000, 8000}));
    const auto lines = logs.lines();
    auto warning = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("warning"); });
    ASSERT_NE(warning, lines.end());
    if (c.first_warning.starts_with("warning")) {
      EXPECT_TRUE(warning->starts_with(c.first_warning)) << *warning;
    } else {
      EXPECT_TRUE(warning->ends_with(c.first_warning)) << *warning;
    }
    EXPECT_TRUE(logs.contains("(attempt 5/5)"));
    EXPECT_TRUE(logs.has("error soniox: max reconnect attempts reached"));
    EXPECT_TRUE(logs.has("error soniox streaming loop ended with error: max reconnection attempts exceeded"));
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(logs.contains(kSonioxKey));
  }
}

TEST(SonioxSession, AReconnectSendsTheSameConfigurationAndGoesOn) {
  LogCapture logs("quil::asr::soniox");
  WsFakeServer fake([](WsFakeSession& s) {
    s.read();
    if (s.index() == 0) {
      s.drop();
      return;
    }
    s.read_until(is_end_frame);
    s.send_text(kFinalHello);
  });
  auto sleeps = std::make_shared<SonioxSleeps>();
  auto client = fake_soniox(fake, sleeps);
  auto session = client.start_streaming_for_translation("ja", "en");
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.connections() == 2; }));
  session->audio.close();
  auto results = quil::testing::read_until_closed(session->results);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().text, "こんにちは");
  EXPECT_EQ(sleeps->all(), std::vector<int64_t>{500});
  const auto config = build_translation_config_message("ja", "en");
  EXPECT_EQ(fake.frames(0).at(0).data, config);
  EXPECT_EQ(fake.frames(1).at(0).data, config);
  EXPECT_TRUE(logs.has("info soniox stream ended cleanly"));
}

TEST(SonioxSession, ACloseFromTheServiceEndsTheSessionWithoutReconnecting) {
  struct Case {
    std::function<void(WsFakeSession&)> close;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](WsFakeSession& s) { s.close(4003, "quota exceeded"); },
       "error soniox sent close frame: code=4003 reason=quota exceeded"},
      {[](WsFakeSession& s) { s.close_plain(); }, "error soniox sent close frame: no reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs("quil::asr::soniox");
    WsFakeServer fake([&c](WsFakeSession& s) {
      s.read();
      c.close(s);
    });
    auto sleeps = std::make_shared<SonioxSleeps>();
    auto client = fake_soniox(fake, sleeps);
    auto session = client.start_streaming();
    ASSERT_TRUE(session.has_value());
    auto results = quil::testing::read_until_closed(session->results);
    ASSERT_TRUE(results.has_value());
    EXPECT_TRUE(results->empty());
    EXPECT_EQ(fake.connections(), 1u);
    EXPECT_TRUE(sleeps->all().empty());
    EXPECT_TRUE(logs.has(c.line));
    EXPECT_TRUE(logs.has("info soniox stream ended cleanly"));
  }
}

TEST(SonioxSession, ADroppedResultReceiverEndsTheSessionAtTheNextResult) {
  LogCapture logs("quil::asr::soniox");
  WsFakeServer fake([](WsFakeSession& s) {
    s.read();
    s.read();  // the test's frame: its receiver is gone by now
    s.send_text(R"({"tokens":[{"text":"a"}]})");
  });
  auto sleeps = std::make_shared<SonioxSleeps>();
  auto client = fake_soniox(fake, sleeps);
  auto session = client.start_streaming();
  ASSERT_TRUE(session.has_value());
  session->results.close();
  ASSERT_TRUE(session->audio.send({0, 0}));
  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.finished(0); }));
  EXPECT_TRUE(quil::testing::eventually([&] { return logs.has("info soniox stream ended cleanly"); }));
  EXPECT_TRUE(logs.has("warning transcript receiver dropped"));
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(SonioxSession, EndingTheAudioAtOnceStillConfiguresAndFinalises) {
  WsFakeServer fake([](WsFakeSession& s) {
    s.read();
    s.read_until(is_end_frame);
    s.send_text(R"({"finished":true})");
  });
  auto sleeps = std::make_shared<SonioxSleeps>();
  auto client = fake_soniox(fake, sleeps);
  auto session = client.start_streaming();
  ASSERT_TRUE(session.has_value());
  session->audio.close();
  auto results = quil::testing::read_until_closed(session->results);
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.finished(0); }));
  auto frames = fake.frames(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, build_config_message("ja"));
  EXPECT_TRUE(is_end_frame(frames[1]));
  EXPECT_TRUE(frames[2].close);
}

TEST(SonioxSession, AnUnusableAddressFailsTheStart) {
  quil::testing::ScopedEnv env;
  env.set(std::string(kSonioxWsUrlVariable), "ws://stt.example.com");
  SonioxClient client(kSonioxKey);
  auto session = client.start_streaming();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(),
            "WebSocket connection failed: QUIL_SONIOX_WS_URL must be a wss URL, or a ws URL on a loopback address");
}

TEST(SonioxClientKeys, OnlyANonEmptyUnicodeKeyMakesAClient) {
  quil::testing::ScopedEnv env;
  env.unset("SONIOX_API_KEY");
  EXPECT_FALSE(SonioxClient::from_env().has_value());
  env.set("SONIOX_API_KEY", "");
  EXPECT_FALSE(SonioxClient::from_env().has_value());
  env.set("SONIOX_API_KEY", "\xff\xfe");
  EXPECT_FALSE(SonioxClient::from_env().has_value());
  env.set("SONIOX_API_KEY", "k1");
  auto client = SonioxClient::from_env();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->language(), "ja");
  EXPECT_FALSE(client->connected());
}

}  // namespace
}  // namespace quil::asr::soniox_test
