#include "llm/gpt_notes.hpp"

#include <gtest/gtest.h>

#include "http/shared_clients.hpp"
#include "llm_fixture.hpp"

namespace quil::llm::test {
namespace {

using nlohmann::json;

constexpr std::string_view kOpenAiKey = "sk-openai-test";
constexpr std::string_view kChatPath = "/v1/chat/completions";

class GptNotesTest : public LlmServiceTest {
 protected:
  GptNotesClient gpt(http::Client http = http::client(180)) const {
    return GptNotesClient(std::string(kOpenAiKey), "gpt-5.6-luna", "low", fake_.url(), http);
  }
  void answer(FakeResponse response) { fake_.on("POST", std::string(kChatPath), std::move(response)); }
};

TEST_F(GptNotesTest, ChatRequestAsReceived) {
  answer({.body = testing::openai_reply(std::string(kNotesJson))});
  auto reply = gpt().chat("system prompt", "user prompt");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->content, kNotesJson);
  FakeRequest r = only_request();
  EXPECT_EQ(r.target, kChatPath);
  EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kOpenAiKey));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(body_of(r), json::parse(R"({"model":"gpt-5.6-luna","messages":[{"role":"system","content":"system prompt"},
      {"role":"user","content":"user prompt"}],"reasoning_effort":"low","max_completion_tokens":20000,
      "response_format":{"type":"json_object"}})"));
}

struct ChatCase {
  const char* name;
  FakeResponse response;
  std::string error;  // "" when content arrives
};

TEST_F(GptNotesTest, ChatFailures) {
  json null_then_content = json::parse(testing::openai_reply(std::nullopt));
  null_then_content["choices"].push_back({{"index", 1}, {"message", {{"role", "assistant"}, {"content", "later"}}}});
  const ChatCase cases[] = {
      {"empty content passes", {.body = testing::openai_reply("")}, ""},
      {"401", {.status = 401, .body = testing::openai_error("Incorrect API key provided")},
       "OpenAI API error: Incorrect API key provided"},
      {"429 like any failure", {.status = 429, .body = testing::openai_error("Rate limit reached")},
       "OpenAI API error: Rate limit reached"},
      {"502 HTML", {.status = 502, .body = "<html></html>", .content_type = "text/html"},
       "OpenAI API error: HTTP 502 Bad Gateway"},
      {"no choices", {.body = R"({"id":"x"})"}, "Failed to parse API response: missing field `choices`"},
      {"empty choices", {.body = R"({"choices":[]})"}, "No content in API response"},
      {"first content null", {.body = null_then_content.dump()}, "No content in API response"},
      {"body cut mid-way", {.body = R"({"choices":[{"message":{"content":"{\"sum)"}, "Failed to parse API response: parse error"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto got = gpt().chat("s", "u");
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error();
  }
  answer({.body = testing::openai_reply("{}"), .delay = std::chrono::milliseconds(1500)});
  auto short_client = http::Client::build(1);
  ASSERT_TRUE(short_client);
  EXPECT_TRUE(gpt(*short_client).chat("s", "u").error().text().starts_with("HTTP request failed: "));
}

TEST_F(GptNotesTest, UsageLineCountsOrEstimatesTokens) {
  testing::LogCapture logs("quil::llm::gpt_notes");
  std::string user_prompt(40000, 'u');
  answer({.body = testing::openai_reply(std::string(4000, 'c'))});
  auto estimated = gpt().chat("s", user_prompt);
  ASSERT_TRUE(estimated);
  gpt().log_usage(*estimated, user_prompt);

  answer({.body = testing::openai_reply("{}", std::pair<uint64_t, uint64_t>{0, 500})});
  auto partial = gpt().chat("s", user_prompt);
  ASSERT_TRUE(partial);
  gpt().log_usage(*partial, user_prompt);

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u) << logs.text();
  EXPECT_TRUE(lines[0].starts_with("info LLM meeting notes: backend=gpt-terse/gpt-5.6-luna, latency=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("ms, in_tokens=10000, out_tokens=1000, cost_usd=0.040000")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ms, in_tokens=10000, out_tokens=500, cost_usd=0.032500")) << lines[1];
  EXPECT_FALSE(logs.contains(kOpenAiKey));
}

TEST_F(GptNotesTest, BuiltFromTheSecretStoreAndTheEnvironment) {
  auto missing = GptNotesClient::from_keychain_or_env(keychain_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "OpenAI API key not found (keychain/secrets/env)");

  env_.set("OPENAI_API_KEY", "env-key");
  auto defaults = GptNotesClient::from_keychain_or_env(keychain_);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->model(), "gpt-5.6-luna");
  EXPECT_EQ(defaults->reasoning_effort(), "low");

  env_.set("QUIL_MEETING_NOTES_GPT_MODEL", "gpt-x");
  env_.set("QUIL_MEETING_NOTES_GPT_EFFORT", "high");
  use_fake_for("QUIL_OPENAI_BASE_URL");
  answer({.body = testing::openai_reply("{}")});
  auto configured = GptNotesClient::from_keychain_or_env(keychain_);
  ASSERT_TRUE(configured);
  ASSERT_TRUE(configured->chat("s", "u"));
  json sent = body_of(only_request());
  EXPECT_EQ(sent["model"], "gpt-x");
  EXPECT_EQ(sent["reasoning_effort"], "high");
  EXPECT_EQ(only_request().header("Authorization"), "Bearer env-key");

}

}  // namespace
}  // namespace quil::llm::test
