#include "llm/provider.hpp"

#include <gtest/gtest.h>

#include <string>

#include <memory>
#include <thread>

#include "http/shared_clients.hpp"
#include "llm/gemini.hpp"
#include "llm/gpt_notes.hpp"
#include "llm/sonnet.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::llm {
namespace {

struct DisplayCase {
  const char* name;
  LlmError error;
  std::string shown;
};

TEST(LlmError, DisplayTexts) {
  std::string japanese;
  for (int i = 0; i < 1000; ++i) japanese += "議";
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += "議";
  const DisplayCase cases[] = {
      {"auth", LlmError::auth("no key"), "auth error: no key"},
      {"network", LlmError::network("refused"), "network error: refused"},
      {"api cut by characters", LlmError::api(500, japanese), "api error 500: " + first300},
      {"rate limited", LlmError::rate_limited(), "rate limited"},
      {"rate limited with wait", LlmError::rate_limited(30), "rate limited (retry after 30s)"},
      {"timeout", LlmError::timeout(), "request timeout"},
      {"parse", LlmError::parse("bad"), "parse error: bad"},
      {"unknown model", LlmError{LlmError::Kind::UnknownModel, "x"}, "unknown model: x"},
      {"other", LlmError::other("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.shown) << c.name;
  EXPECT_EQ(LlmError::api(500, japanese).body, japanese);  // stored whole
}

TEST(LlmError, TransportFailuresConvertByKind) {
  // A refused connection, from the real client.
  int port = 0;
  {
    testing::FakeHttpServer closed;
    port = closed.port();
  }
  auto refused = http::Client().send(http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(LlmError::from(refused.error()).kind, LlmError::Kind::NetworkError);

  // A slow answer past the client's time-out.
  testing::FakeHttpServer slow;
  slow.on("GET", "/", testing::FakeResponse{.body = "{}", .delay = std::chrono::milliseconds(1500)});
  auto client = http::Client::build(1);
  ASSERT_TRUE(client);
  auto late = client->send(http::Request::get(slow.url() + "/"));
  ASSERT_FALSE(late);
  LlmError timeout = LlmError::from(late.error());
  EXPECT_EQ(timeout.kind, LlmError::Kind::Timeout);
  EXPECT_EQ(timeout.message(), "request timeout");

  EXPECT_EQ(LlmError::from(http::Error{http::ErrorKind::InvalidRequest, "bad header"}).message(), "bad header");
}

// Runs call against a service that sends the first part of its answer and
// then drops the connection.
template <class Call>
auto with_answer_cut_mid_way(Call call) {
  auto server = std::make_unique<testing::FakeHttpServer>();
  testing::FakeResponse cut{.chunks = {R"({"content":[{"type":"text","te)", "never sent"},
                            .chunk_interval = std::chrono::milliseconds(2000)};
  for (const char* path : {"/v1/messages", "/v1beta/models/g:generateContent", "/v1/chat/completions"}) {
    server->on("POST", path, cut);
  }
  std::string url = server->url();
  std::thread stopper([&server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.reset();
  });
  auto result = call(url);
  stopper.join();
  return result;
}

TEST(CutAnswers, ABodyCutByTheConnectionIsASendFailureInEveryClient) {
  auto sonnet = [](const std::string& url) {
    return SonnetClient(AnthropicDirect{"k"}, "m", url, http::client(300), http::client(1800));
  };
  auto text = with_answer_cut_mid_way([&](const std::string& url) { return sonnet(url).generate_text("s", "u", {}); });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, LlmError::Kind::NetworkError) << text.error().message();

  auto json_reply = with_answer_cut_mid_way([&](const std::string& url) { return sonnet(url).complete_json("s", "u"); });
  ASSERT_FALSE(json_reply);
  EXPECT_TRUE(json_reply.error().text().starts_with("HTTP request failed: ")) << json_reply.error();

  auto gemini = with_answer_cut_mid_way([](const std::string& url) {
    return GeminiClient("k", "g", url, http::client(300)).generate_notes_v3({.transcript = "t"}, "s");
  });
  ASSERT_FALSE(gemini);
  EXPECT_TRUE(gemini.error().text().starts_with("HTTP request failed: ")) << gemini.error();

  auto gpt = with_answer_cut_mid_way([](const std::string& url) {
    return GptNotesClient("k", "m", "low", url, http::client(180)).chat("s", "u");
  });
  ASSERT_FALSE(gpt);
  EXPECT_TRUE(gpt.error().text().starts_with("HTTP request failed: ")) << gpt.error();
}

TEST(FallbackDateTitle, LocalDateWithoutZeroPadding) {
  testing::ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  tzset();
  // 2025-12-31T15:30:00Z is already 1 January 2026 in Tokyo.
  EXPECT_EQ(fallback_date_title(1767195000), "2026年1月1日の会議");
  EXPECT_EQ(fallback_date_title(1767150000), "2025年12月31日の会議");
  EXPECT_EQ(fallback_date_title(1741305600), "2025年3月7日の会議");
  env.unset("TZ");
  tzset();
}

}  // namespace
}  // namespace quil::llm
