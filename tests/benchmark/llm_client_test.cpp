// The benchmark's Messages API calls against a loopback stand-in: what is
// sent, which block's text comes back, the error texts of each message set,
// the key's sources and the fence stripping of replies.
#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "benchmark/llm_client.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::anthropic_error;
using quil::testing::anthropic_reply;
using quil::testing::FakeResponse;
using json = nlohmann::json;

TEST(StripCodeFences, DropsOneOpeningFenceAndTheClosingRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```json\n{\"a\":1}\n``````  ", "{\"a\":1}"},
      {"```\n[1]\n```", "[1]"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {" `` ", "``"},
      {"\n{\"a\":1} trailing\n", "{\"a\":1} trailing"},
      {"```json", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_code_fences(in), out) << in;
}

class MessagesCall : public fixture::AnalysisTest {
 protected:
  std::expected<MessagesReply, CommandError> call(MessageSet set = MessageSet::Recommendations) {
    return call_messages_api("sk-test", benchmark_model(), "system", "ユーザー", 4096, set);
  }
  void reply_with(FakeResponse response) { model_.on("POST", "/v1/messages", std::move(response)); }
};

TEST_F(MessagesCall, SendsOneUserMessageWithTheKeyAndVersionAndReadsTheFirstTextBlock) {
  reply_with({.body = anthropic_reply(json::array({{{"type", "tool_use"}, {"id", "t"}}, {{"type", "text"}, {"text", "二番目"}}}),
                                      std::pair<uint64_t, uint64_t>{12, 34})});
  auto reply = call();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "二番目");
  EXPECT_EQ(reply->usage.input_tokens, 12u);
  EXPECT_EQ(reply->usage.output_tokens, 34u);
  const auto sent = model_.requests().at(0);
  EXPECT_EQ(sent.header("x-api-key"), "sk-test");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body,
            R"({"model":"claude-sonnet-4-6","max_tokens":4096,"system":"system","messages":[{"role":"user","content":"ユーザー"}]})");
}

TEST_F(MessagesCall, FailuresReadAsEachCallersTexts) {
  struct Case {
    FakeResponse response;
    std::string recommendations;
    std::string labels;
  };
  const Case cases[] = {
      {{.status = 429, .body = anthropic_error("Number of requests has exceeded your rate limit")},
       "benchmark llm: Anthropic API error: Number of requests has exceeded your rate limit",
       "generate_event_summaries: Anthropic API error: Number of requests has exceeded your rate limit"},
      {{.status = 429, .body = "{}"}, "benchmark llm: Anthropic API error: HTTP 429 Too Many Requests",
       "generate_event_summaries: Anthropic API error: HTTP 429 Too Many Requests"},
      {{.status = 502, .body = "<html><body>Bad Gateway</body></html>", .content_type = "text/html"},
       "benchmark llm: Anthropic API error: HTTP 502 Bad Gateway",
       "generate_event_summaries: Anthropic API error: HTTP 502 Bad Gateway"},
      {{.body = anthropic_reply(json::array())}, "benchmark llm: no text in API response",
       "generate_event_summaries: no text in response"},
      {{.body = anthropic_reply(json::array({{{"type", "tool_use"}}}))}, "benchmark llm: no text in API response",
       "generate_event_summaries: no text in response"},
  };
  for (const Case& c : cases) {
    reply_with(c.response);
    auto recommendations = call(MessageSet::Recommendations);
    auto labels = call(MessageSet::Labels);
    ASSERT_FALSE(recommendations);
    ASSERT_FALSE(labels);
    EXPECT_EQ(recommendations.error().text(), c.recommendations);
    EXPECT_EQ(labels.error().text(), c.labels);
  }
}

TEST_F(MessagesCall, ARepliedBodyMustBeAMessage) {
  reply_with({.body = R"({"id":"msg","usage":{"input_tokens":1}})"});
  auto missing = call();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("benchmark llm: response parse failed: missing field `content`")) << missing.error();
  reply_with({.body = R"({"content":[{"text":"a"}],"content":[]})"});
  auto twice = call(MessageSet::Labels);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("generate_event_summaries: response parse failed: duplicate field `content`"))
      << twice.error();
  // Without usage both counts are 0.
  reply_with({.body = R"({"content":[{"type":"text","text":"ok"}]})"});
  auto bare = call();
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->usage.input_tokens + bare->usage.output_tokens, 0u);
}

TEST_F(MessagesCall, AnUnreachableServiceIsTheSendFailure) {
  env_.set("QUIL_ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
  auto reply = call();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("benchmark llm: HTTP send failed: ")) << reply.error();
}

TEST_F(MessagesCall, TheSecretStoreKeyWinsOverTheEnvironmentAndAnEmptyModelIsSentAsIs) {
  env_.set("ANTHROPIC_API_KEY", "sk-env");
  EXPECT_EQ(get_anthropic_key(keys()).value_or(""), "sk-test");
  ASSERT_TRUE(keys().delete_key("anthropic_api_key"));
  EXPECT_EQ(get_anthropic_key(keys()).value_or(""), "sk-env");
  env_.unset("ANTHROPIC_API_KEY");
  const security::KeyManager fresh(system_, std::make_shared<security::SecretCache>());
  EXPECT_EQ(fixture::error_or(get_anthropic_key(fresh)),
            "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。");
  env_.set("SONNET_MODEL_ID", "");
  EXPECT_EQ(benchmark_model(), "");
}

}  // namespace
}  // namespace quil::benchmark
