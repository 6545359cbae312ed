#include "translation/openai_rt.hpp"
#include "translation/resample.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/channel_wait.hpp"
#include "support/eventually.hpp"
#include "support/openai_rt_fake.hpp"
#include "util/base64.hpp"

namespace quil::translation {
namespace {

using quil::testing::OpenAiRtFake;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeHandshake;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;
using namespace std::chrono_literals;

// One client run on a thread of its own, with the test holding the other
// ends of its channels.
struct ClientRun {
  util::Sender<AudioChunk> audio;
  util::Receiver<TranslationEvent> events;
  std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>();
  std::vector<std::chrono::milliseconds> waits;
  std::future<std::expected<void, CommandError>> result;

  ClientRun(const std::string& url, std::string key = "sk-test", std::string safety = "abc123")
      : ClientRun(make_channel_pair(), url, std::move(key), std::move(safety)) {}

 private:
  using Pair = std::pair<std::pair<util::Sender<AudioChunk>, util::Receiver<AudioChunk>>,
                         std::pair<util::Sender<TranslationEvent>, util::Receiver<TranslationEvent>>>;
  static Pair make_channel_pair() { return {util::make_channel<AudioChunk>(64), util::make_channel<TranslationEvent>(64)}; }
  ClientRun(Pair p, const std::string& url, std::string key, std::string safety)
      : audio(std::move(p.first.first)), events(std::move(p.second.second)) {
    OpenAiRealtimeOptions options;
    options.ws_url = url;
    options.sleep = [this](std::chrono::milliseconds wait, CancelFlag&) {
      waits.push_back(wait);
      return false;
    };
    OpenAiRealtimeClient client("sess-1", "ja", std::move(key), std::move(safety), std::move(options));
    result = std::async(std::launch::async, [client = std::move(client), rx = std::move(p.first.second),
                                             tx = std::move(p.second.first), cancel = cancel]() mutable {
      return std::move(client).run(std::move(rx), std::move(tx), cancel);
    });
  }
};

std::vector<std::string> error_texts(const std::vector<TranslationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* err = std::get_if<TranslationError>(&e)) out.push_back(err->text);
  }
  return out;
}

TEST(OpenAiRealtimeClient, ConnectsWithBothHeadersAndConfiguresTheTargetLanguage) {
  OpenAiRtFake fake(OpenAiRtFake::Mode::Silent);
  ClientRun run(fake.url());
  ASSERT_TRUE(fake.server().wait([](const WsFakeServer& s) { return !s.frames(0).empty(); }));
  const auto upgrade = fake.server().upgrade(0);
  EXPECT_EQ(upgrade.target, "/v1/realtime/translations?model=gpt-realtime-translate");
  EXPECT_EQ(upgrade.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(upgrade.header("OpenAI-Safety-Identifier"), "abc123");
  EXPECT_EQ(fake.session_update(0),
            R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"},)"
            R"("noise_reduction":{"type":"near_field"}},"output":{"language":"ja"}}}})");
  run.cancel->set();
  EXPECT_TRUE(run.result.get().has_value());
}

// Audio leaves in 100 ms messages whatever the chunking; the remainder is
// kept between chunks and sent, shorter, when the audio ends.
TEST(OpenAiRealtimeClient, SendsAudioInWholeHundredMillisecondMessagesAndTheRestAtTheEnd) {
  OpenAiRtFake fake(OpenAiRtFake::Mode::Silent);
  ClientRun run(fake.url());
  std::vector<int16_t> sent;
  for (size_t size : {1'000u, 1'000u, 1'000u, 5'000u}) {
    AudioChunk chunk(size);
    for (auto& s : chunk) s = static_cast<int16_t>(sent.size() % 30'000 - 15'000), sent.push_back(s);
    ASSERT_TRUE(run.audio.send(chunk));
  }
  run.audio.close();
  ASSERT_TRUE(fake.server().wait([](const WsFakeServer& s) { return s.finished(0); }));
  const auto messages = fake.audio_messages(0);
  std::vector<size_t> sizes;
  std::vector<int16_t> received;
  for (const auto& m : messages) sizes.push_back(m.size()), received.insert(received.end(), m.begin(), m.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{2'400, 2'400, 2'400, 800}));
  EXPECT_EQ(received, sent);  // nothing lost, nothing repeated, in order
  const auto frames = fake.server().frames(0);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().close);  // the queue's end closes the connection
  EXPECT_TRUE(run.result.get().has_value());
}

TEST(OpenAiRealtimeClient, TurnsTheServicesAnswersIntoEvents) {
  OpenAiRtFake fake(OpenAiRtFake::Mode::Translate, 500.0);
  ClientRun run(fake.url());
  ASSERT_TRUE(run.audio.send(AudioChunk(2'400, 100)));
  std::vector<TranslationEvent> got;
  while (got.size() < 3) {
    auto e = quil::testing::next_within(run.events, 5s);
    ASSERT_TRUE(e.has_value());
    got.push_back(std::move(*e));
  }
  EXPECT_EQ(std::get<InputTranscriptDelta>(got[0]).text, "hello");
  EXPECT_EQ(std::get<OutputTranscriptDelta>(got[1]).text, "こんにちは");
  EXPECT_EQ(samples_from_le_bytes(std::get<OutputAudioDelta>(got[2]).audio), quil::testing::fake_tone(500.0, 2'400, 0));
  run.cancel->set();
  EXPECT_TRUE(run.result.get().has_value());
}

// Frames the service may send, and what the consumer gets for each.
TEST(OpenAiRealtimeClient, HandlesEachServerFrameAndEndsCleanlyOnClose) {
  const std::vector<std::string> script = {
      R"({"type":"session.created","session":{"id":"x"}})",
      R"({"type":"session.error"})",
      R"({"type":"session.error","error":{"code":"bad","n":1}})",
      R"({"type":"session.output_transcript.delta"})",
      R"(not json)",
      R"({"delta":"no type"})",
      R"({"type":"session.output_audio.delta","delta":"AQD+/x=="})",  // not canonical
      R"({"type":"response.other"})",
      R"({"type":"session.output_audio.delta","delta":"AQD+/w=="})",
  };
  WsFakeServer server([&](WsFakeSession& s) {
    (void)s.read();  // the session.update
    for (const auto& text : script) s.send_text(text);
    s.close_plain();
  });
  ClientRun run(server.url());
  auto events = quil::testing::read_until_closed(run.events);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(run.result.get().has_value());
  EXPECT_EQ(error_texts(*events),
            (std::vector<std::string>{"session.error: unknown session error", R"(session.error: {"code":"bad","n":1})"}));
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(std::get<OutputAudioDelta>(events->back()).audio, (std::vector<uint8_t>{0x01, 0x00, 0xFE, 0xFF}));
}

TEST(OpenAiRealtimeClient, GivesUpAfterThreeRefusedAttemptsWaitingOneThenTwoSeconds) {
  WsFakeServer refusing({}, [](size_t) { return WsFakeHandshake::Refuse401; });
  ClientRun run(refusing.url());
  auto result = run.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("WebSocket connection failed after 3 attempts: ")) << result.error();
  EXPECT_EQ(result.error().kind, ErrorKind::KeyRefused);
  EXPECT_EQ(refusing.connections(), 3u);
  EXPECT_EQ(run.waits, (std::vector<std::chrono::milliseconds>{1'000ms, 2'000ms}));
  auto events = quil::testing::read_until_closed(run.events);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(error_texts(*events), std::vector<std::string>{result.error().text()});
}

TEST(OpenAiRealtimeClient, AKeyWithALineBreakNeverReachesTheNetwork) {
  WsFakeServer server;
  ClientRun run(server.url(), "sk-a\r\nX-Evil: 1");
  auto result = run.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "WebSocket connection failed after 3 attempts: Authorization header: invalid header value");
  EXPECT_EQ(server.connections(), 0u);
}

// A silent service sends nothing at all: cancel must still end the run at
// once rather than wait for a frame that never comes.
TEST(OpenAiRealtimeClient, CancelEndsTheRunPromptlyWhileTheServiceIsSilent) {
  OpenAiRtFake fake(OpenAiRtFake::Mode::Silent);
  ClientRun run(fake.url());
  ASSERT_TRUE(fake.server().wait([](const WsFakeServer& s) { return !s.frames(0).empty(); }));
  const auto started = std::chrono::steady_clock::now();
  run.cancel->set();
  ASSERT_EQ(run.result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(run.result.get().has_value());
}

// Between refused attempts the client waits 1 s, then 2 s: a cancel cuts
// that wait short instead of sitting out the retries.
TEST(OpenAiRealtimeClient, CancelCutsTheWaitBetweenConnectionAttemptsShort) {
  WsFakeServer refusing({}, [](size_t) { return WsFakeHandshake::Refuse401; });
  auto [audio_tx, audio_rx] = util::make_channel<AudioChunk>(4);
  auto [event_tx, event_rx] = util::make_channel<TranslationEvent>(4);
  auto cancel = std::make_shared<CancelFlag>();
  OpenAiRealtimeOptions options;  // the real wait
  options.ws_url = refusing.url();
  OpenAiRealtimeClient client("sess-2", "ja", "sk", "id", std::move(options));
  auto result = std::async(std::launch::async, [&, rx = std::move(audio_rx), tx = std::move(event_tx)]() mutable {
    return std::move(client).run(std::move(rx), std::move(tx), cancel);
  });
  ASSERT_TRUE(quil::testing::eventually([&] { return refusing.connections() >= 1; }));
  const auto asked = std::chrono::steady_clock::now();
  cancel->set();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_TRUE(result.get().has_value());  // asked to stop: no failure to report
  EXPECT_EQ(refusing.connections(), 1u);
}

TEST(OpenAiRealtimeBase64, EncodesLittleEndianAndDecodesOnlyCanonicalText) {
  EXPECT_EQ(pcm_i16_to_base64(std::vector<int16_t>{1, -2}), "AQD+/w==");
  EXPECT_EQ(pcm_i16_to_base64({}), "");
  EXPECT_EQ(pcm_i16_to_base64(std::vector<int16_t>(600)).size(), 1'600u);
  EXPECT_EQ(util::base64_decode("AQD+/w=="), (std::vector<uint8_t>{1, 0, 0xFE, 0xFF}));
  for (const char* bad : {"AQD+/x==", "AQD+/w=", "AQD-/w==", "A===", "AQ==AQ=="}) {
    EXPECT_FALSE(util::base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quil::translation
