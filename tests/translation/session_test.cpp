#include "translation/session.hpp"

#include <gtest/gtest.h>

#include "support/channel_wait.hpp"
#include "support/openai_rt_fake.hpp"
#include "util/uuid.hpp"

namespace quil::translation {
namespace {

using quil::testing::OpenAiRtFake;
using quil::testing::WsFakeHandshake;
using quil::testing::WsFakeServer;
using namespace std::chrono_literals;

OpenAiRealtimeOptions at(const std::string& url) {
  OpenAiRealtimeOptions options;
  options.ws_url = url;
  options.sleep = [](std::chrono::milliseconds, CancelFlag&) { return false; };
  return options;
}

TEST(TranslationSession, AnEmptyKeyStartsNothing) {
  auto session = TranslationSession::start({"en"}, "", "id", at("ws://127.0.0.1:1"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "api key missing");
}

// The service cannot be reached: the consumer hears why twice (the client's
// event and its run's forwarded result), then the channel ends, and stop
// answers at once.
TEST(TranslationSession, AnUnreachableServiceEndsTheEventsAfterTwoErrors) {
  WsFakeServer refusing({}, [](size_t) { return WsFakeHandshake::Refuse401; });
  auto session = TranslationSession::start({"en"}, "sk", "id", at(refusing.url()));
  ASSERT_TRUE(session.has_value());
  auto events = session->take_events();
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(session->take_events().has_value());
  auto got = quil::testing::read_until_closed(*events);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  for (const auto& e : *got) {
    EXPECT_TRUE(std::get<TranslationError>(e).text.starts_with("WebSocket connection failed after 3 attempts"));
  }
  const std::string id = session->id();
  EXPECT_TRUE(util::is_uuid(id));
  EXPECT_EQ(std::move(*session).stop(), id);
}

TEST(TranslationSession, CarriesAudioAndTranslatedSpeechAndEachHasItsOwnId) {
  OpenAiRtFake fake;
  auto first = TranslationSession::start({"ja"}, "sk", "id", at(fake.url()));
  auto second = TranslationSession::start({"en"}, "sk", "id", at(fake.url()));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->id(), second->id());
  auto events = first->take_events();
  ASSERT_TRUE(first->audio_tx().send(AudioChunk(2'400, 7)));
  bool heard = false;
  while (auto e = quil::testing::next_within(*events, 5s)) {
    if (auto* audio = std::get_if<OutputAudioDelta>(&*e)) {
      EXPECT_EQ(audio->audio.size(), 4'800u);
      heard = true;
      break;
    }
  }
  EXPECT_TRUE(heard);
  std::move(*first).stop();
  std::move(*second).stop();
}

// Stop must not wait for a service that never says anything, nor for a
// consumer that never took the events.
TEST(TranslationSession, StopReturnsPromptlyWithASilentService) {
  OpenAiRtFake fake(OpenAiRtFake::Mode::Silent);
  auto session = TranslationSession::start({"ja"}, "sk", "id", at(fake.url()));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(fake.server().wait([](const WsFakeServer& s) { return !s.frames(0).empty(); }));
  const auto started = std::chrono::steady_clock::now();
  std::move(*session).stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A service that takes the connection but never answers the upgrade holds
// the client inside its connect; stop must end that wait too, not wait out
// the 10 s handshake time-out.
TEST(TranslationSession, StopReturnsPromptlyWhileTheServiceNeverAnswersTheUpgrade) {
  WsFakeServer hanging({}, [](size_t) { return WsFakeHandshake::Hang; });
  auto session = TranslationSession::start({"ja"}, "sk", "id", at(hanging.url()));
  ASSERT_TRUE(session.has_value());
  auto events = session->take_events();
  ASSERT_TRUE(hanging.wait([](const WsFakeServer& s) { return s.connections() == 1; }));
  std::this_thread::sleep_for(200ms);  // well inside the upgrade's wait
  const auto started = std::chrono::steady_clock::now();
  std::move(*session).stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Cancelled, not refused: the consumer hears of no failed connection.
  auto got = quil::testing::read_until_closed(*events);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace quil::translation
