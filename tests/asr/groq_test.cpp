#include "asr/groq.hpp"

#include <gtest/gtest.h>

#include "http/shared_clients.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::asr::groq_test {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

constexpr const char* kGroqPath = "/openai/v1/chat/completions";

std::string groq_reply(const std::string& choices) { return R"({"id":"c1","choices":)" + choices + "}"; }

GroqWhisperClient fake_groq(const FakeHttpServer& fake, uint64_t timeout_secs = 30) {
  return GroqWhisperClient("gsk-test", *http::Client::build(timeout_secs), fake.url());
}

TEST(GroqPolish, SendsTheChatRequestAndTrimsTheFirstChoice) {
  FakeHttpServer fake;
  fake.on("POST", kGroqPath,
          FakeResponse{.body = groq_reply(R"([{"message":{"role":"assistant","content":"\n\n  整えた文。\n二行目 \n\n"}},)"
                                          R"({"message":{"content":"second"}}])")});
  auto polished = fake_groq(fake).polish_with_llama_70b("You polish.", "  えーと、整えて \n");
  ASSERT_TRUE(polished.has_value()) << polished.error().message();
  EXPECT_EQ(*polished, "整えた文。\n二行目");
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer gsk-test");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body,
            R"({"model":"llama-3.3-70b-versatile","messages":[{"role":"system","content":"You polish."},)"
            R"({"role":"user","content":"  えーと、整えて \n"}],"temperature":0.0,"max_tokens":1024})");
}

TEST(GroqPolish, RepliesAndFailuresMapToTheirErrors) {
  const std::string long_body(1000, 'e');
  struct Case {
    std::string name;
    FakeResponse response;
    std::expected<std::string, std::string> want;  // the text, or the error's display text
  };
  const std::vector<Case> cases = {
      {"no choices", FakeResponse{.body = groq_reply("[]")}, ""},
      {"rate limited", FakeResponse{.status = 429, .body = long_body},
       std::unexpected("api error 429 Too Many Requests: " + long_body.substr(0, 300))},
      {"unauthorised", FakeResponse{.status = 401, .body = "bad key"},
       std::unexpected("api error 401 Unauthorized: bad key")},
      {"null content", FakeResponse{.body = groq_reply(R"([{"message":{"content":null}}])")},
       std::unexpected(std::string("error decoding response body: invalid type: null, expected a string"))},
      {"choice without message", FakeResponse{.body = groq_reply(R"([{"index":0}])")},
       std::unexpected(std::string("error decoding response body: missing field `message`"))},
      {"not json", FakeResponse{.body = "<html>"},
       std::unexpected(std::string("error decoding response body: expected value"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake;
    fake.on("POST", kGroqPath, c.response);
    auto got = fake_groq(fake).polish_with_llama_70b("p", "t");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.want.error())) << got.error().message();
    }
  }
}

TEST(GroqPolish, TheApiErrorKeepsTheWholeBody) {
  FakeHttpServer fake;
  const std::string body(1000, 'x');
  fake.on("POST", kGroqPath, FakeResponse{.status = 429, .body = body});
  auto got = fake_groq(fake).polish_with_llama_70b("p", "t");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SttError::Kind::Api);
  EXPECT_EQ(got.error().status, 429);
  EXPECT_EQ(got.error().body, body);
}

TEST(GroqPolish, TransportFailuresConvert) {
  FakeHttpServer slow;
  slow.on("POST", kGroqPath, FakeResponse{.body = groq_reply("[]"), .delay = std::chrono::milliseconds(2000)});
  auto timed_out = fake_groq(slow, 1).polish_with_llama_70b("p", "t");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "timeout");

  std::string closed_port;
  {
    FakeHttpServer gone;
    closed_port = gone.url();
  }
  auto refused = GroqWhisperClient("k", *http::Client::build(5), closed_port).polish_with_llama_70b("p", "t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SttError::Kind::Network);
  EXPECT_TRUE(refused.error().message().starts_with("network error: ")) << refused.error().message();
}

TEST(GroqPolish, ErrorTextsFollowTheirKinds) {
  using K = SttError::Kind;
  const std::vector<std::pair<SttError, std::string>> cases = {
      {{K::Auth, "no key", 0, {}}, "auth error: no key"},
      {{K::Network, "reset", 0, {}}, "network error: reset"},
      {{K::Api, {}, 500, std::string(301, 'b') + "é"}, "api error 500 Internal Server Error: " + std::string(300, 'b')},
      {{K::Api, {}, 418, "éé"}, "api error 418 I'm a teapot: éé"},
      {{K::AudioFormat, "odd", 0, {}}, "audio format: odd"},
      {{K::Timeout, {}, 0, {}}, "timeout"},
      {{K::Parse, "bad", 0, {}}, "parse error: bad"},
      {{K::Other, "plain", 0, {}}, "plain"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(GroqPolish, OnlyANonEmptyKeyMakesAClient) {
  quil::testing::ScopedEnv env;
  env.unset("GROQ_API_KEY");
  EXPECT_FALSE(GroqWhisperClient::from_env().has_value());
  env.set("GROQ_API_KEY", "");
  EXPECT_FALSE(GroqWhisperClient::from_env().has_value());
  env.set("GROQ_API_KEY", "gsk-1");
  EXPECT_TRUE(GroqWhisperClient::from_env().has_value());
}

}  // namespace
}  // namespace quil::asr::groq_test
