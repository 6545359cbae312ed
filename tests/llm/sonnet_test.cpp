#include "llm/sonnet.hpp"

#include <gtest/gtest.h>

#include "http/shared_clients.hpp"
#include "llm_fixture.hpp"

namespace quil::llm::test {
namespace {

using nlohmann::json;

constexpr std::string_view kKey = "sk-ant-test-key";

class SonnetTest : public LlmServiceTest {
 protected:
  SonnetClient direct(http::Client http = http::client(300)) const {
    return SonnetClient(AnthropicDirect{std::string(kKey)}, "claude-sonnet-4-6", fake_.url(), http, http::client(1800));
  }
  void answer(FakeResponse response) { fake_.on("POST", "/v1/messages", std::move(response)); }
};

TEST_F(SonnetTest, DirectRequestCarriesTheKeyInItsHeaderOnly) {
  answer({.body = testing::anthropic_text_reply(R"({"ok":true})")});
  auto value = direct().complete_json("sys", "user text");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, json({{"ok", true}}));

  FakeRequest r = only_request();
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.header("x-api-key"), kKey);
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(body_of(r), json::parse(R"({"model":"claude-sonnet-4-6","max_tokens":4096,"system":"sys",
                                        "messages":[{"role":"user","content":"user text"}]})"));
}

struct CompleteCase {
  const char* name;
  FakeResponse response;
  std::optional<json> value;  // else the error
  std::string error;
};

TEST_F(SonnetTest, CompleteJsonAnswersAndErrors) {
  json thinking_then_text = json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, {{"type", "text"}, {"text", "{\"a\":1}"}}});
  json empty_text_block = json::array({{{"type", "text"}}, {{"type", "text"}, {"text", "{\"a\":1}"}}});
  const CompleteCase cases[] = {
      {"fenced", {.body = testing::anthropic_text_reply("```json\n{\"a\":1}\n```")}, json{{"a", 1}}},
      {"prose first", {.body = testing::anthropic_text_reply("Sure! {\"a\":1} done")}, json{{"a", 1}}},
      {"thinking block skipped", {.body = testing::anthropic_reply(thinking_then_text)}, json{{"a", 1}}},
      {"first text block without text", {.body = testing::anthropic_reply(empty_text_block)}, {},
       "No text content in API response"},
      {"not JSON", {.body = testing::anthropic_text_reply("no json here")}, {},
       "LLM output is not valid JSON: parse error"},
      {"400 with message", {.status = 400, .body = testing::anthropic_error("max_tokens too large")}, {},
       "Anthropic API error 400 Bad Request: max_tokens too large"},
      {"502 HTML", {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"}, {},
       "Anthropic API error 502 Bad Gateway: HTTP 502 Bad Gateway"},
      {"429 like any failure", {.status = 429, .body = testing::anthropic_error("slow down")}, {},
       "Anthropic API error 429 Too Many Requests: slow down"},
      {"success without content", {.body = R"({"id":"x"})"}, {},
       "Failed to parse API response: missing field `content`"},
      {"body cut mid-way", {.body = R"({"content":[{"type":"text","text":"{\"a)"}, {}, "Failed to parse API response: "},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto got = direct().complete_json("s", "u");
    if (c.value) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error();
    }
  }
  // The whole text of the block follows "raw:", not the cut part.
  answer({.body = testing::anthropic_text_reply("oops {not json} here")});
  EXPECT_TRUE(direct().complete_json("s", "u").error().text().ends_with("; raw: oops {not json} here"));
}

TEST_F(SonnetTest, SlowAnswerPastTheTimeOut) {
  answer({.body = testing::anthropic_text_reply("{}"), .delay = std::chrono::milliseconds(1500)});
  auto short_client = http::Client::build(1);
  ASSERT_TRUE(short_client);
  auto json_reply = direct(*short_client).complete_json("s", "u");
  ASSERT_FALSE(json_reply);
  EXPECT_TRUE(json_reply.error().text().starts_with("HTTP request failed: ")) << json_reply.error();
  auto text = direct(*short_client).generate_text("s", "u", std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, LlmError::Kind::Timeout);
}

struct TextCase {
  const char* name;
  std::optional<uint32_t> limit;
  FakeResponse response;
  std::string shown;  // the text, or the error's display
  bool ok;
};

TEST_F(SonnetTest, GenerateTextAnswersAndErrors) {
  json thinking_then_text = json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, {{"type", "text"}, {"text", "B"}}});
  std::string long_body(1000, 'x');
  const TextCase cases[] = {
      {"default limit", std::nullopt, {.body = testing::anthropic_text_reply("hello")}, "hello", true},
      {"given limit", 1000, {.body = testing::anthropic_text_reply("hi")}, "hi", true},
      {"only the first block counts", std::nullopt, {.body = testing::anthropic_reply(thinking_then_text)},
       "parse error: missing content[0].text", false},
      {"429", std::nullopt, {.status = 429, .body = testing::anthropic_error("slow")}, "rate limited", false},
      {"500 long body", std::nullopt, {.status = 500, .body = long_body, .content_type = "text/plain"},
       "api error 500: " + std::string(300, 'x'), false},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto before = fake_.requests().size();
    auto got = direct().generate_text("s", "u", c.limit);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(got ? *got : got.error().message(), c.shown) << c.name;
    auto sent = body_of(fake_.requests().at(before));
    EXPECT_EQ(sent["max_tokens"], c.limit.value_or(4096)) << c.name;
  }
  answer({.status = 400, .body = testing::anthropic_error("bad")});
  auto api = direct().generate_text("s", "u", std::nullopt);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().kind, LlmError::Kind::ApiError);
  EXPECT_EQ(api.error().status, 400);
  EXPECT_EQ(api.error().body, testing::anthropic_error("bad"));
}

struct NotesCase {
  const char* name;
  FakeResponse response;
  std::string v2_error;  // "" when the notes read
  std::string v3_error;
};

TEST_F(SonnetTest, NotesRequestsReadRepliesAndWordTheirFailures) {
  json other_block_first = json::array({{{"type", "thinking"}, {"text", R"({"summary":"from thinking"})"}},
                                        {{"type", "text"}, {"text", R"({"summary":"from text"})"}}});
  const NotesCase cases[] = {
      {"fenced", {.body = testing::anthropic_text_reply("```json\n" + std::string(kNotesJson) + "\n```")}, "", ""},
      {"401", {.status = 401, .body = testing::anthropic_error("invalid x-api-key")},
       "Anthropic API error: invalid x-api-key", "Anthropic API error 401 Unauthorized: invalid x-api-key"},
      {"503 empty", {.status = 503, .body = ""}, "Anthropic API error: HTTP 503 Service Unavailable",
       "Anthropic API error 503 Service Unavailable: HTTP 503 Service Unavailable"},
      {"no summary", {.body = testing::anthropic_text_reply("Notes: {\"risks\":[]} end")},
       "Failed to parse meeting notes JSON: missing field `summary`", "Failed to parse meeting notes JSON: missing field `summary`"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto v2 = direct().generate_notes({.transcript = "A: 来週リリースします"});
    auto v3 = direct().generate_notes_v3({.transcript = "A: 来週リリースします"}, "V3 SYSTEM");
    if (c.v2_error.empty()) {
      ASSERT_TRUE(v2) << c.name << ": " << v2.error().message();
      ASSERT_TRUE(v3) << c.name << ": " << v3.error();
      EXPECT_EQ(v2->summary, "週次の定例");
      EXPECT_EQ(*v2, *v3);
      continue;
    }
    ASSERT_FALSE(v2) << c.name;
    ASSERT_FALSE(v3) << c.name;
    EXPECT_EQ(v2.error().kind, LlmError::Kind::Other);
    EXPECT_TRUE(v2.error().message().starts_with(c.v2_error)) << c.name << ": " << v2.error().message();
    EXPECT_TRUE(v3.error().text().starts_with(c.v3_error)) << c.name << ": " << v3.error();
  }
  // The raw line shows the cut text, not the whole reply.
  answer({.body = testing::anthropic_text_reply("Notes: {\"risks\":[]} end")});
  EXPECT_TRUE(direct().generate_notes_v3({.transcript = "t"}, "s").error().text().ends_with("\nRaw: {\"risks\":[]}"));

  // generate_notes takes the first block carrying text; the v3 request the first "text" block.
  answer({.body = testing::anthropic_reply(other_block_first)});
  EXPECT_EQ(direct().generate_notes({.transcript = "t"})->summary, "from thinking");
  EXPECT_EQ(direct().generate_notes_v3({.transcript = "t"}, "s")->summary, "from text");
}

// A notes text as a JSON string value, for reply bodies written by hand.
std::string notes_text(std::string_view summary) {
  return compact_json(json(fmt::format(R"({{"summary":"{}"}})", summary)));
}

// Replies read as their JSON document says, whatever its odd corners: for a
// key given twice the later one counts, and what is not a well-formed
// document fails as the parser words it.
TEST(NotesReplyReading, FollowsTheDocumentOnOddReplies) {
  const std::string a = notes_text("A"), b = notes_text("B");
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string body;
    bool first_text_type;
    bool reads;                    // notes come out (else the error below)
    std::string summary_or_error;  // the summary, or how the error begins
    uint64_t in = 0, out = 0;
  };
  const Case cases[] = {
      {"later content", R"({"content":[{"type":"text","text":)" + a + R"(}],"content":[{"type":"text","text":)" + b + "}]}",
       true, true,
       "B"},
      {"later text", R"({"content":[{"type":"text","text":)" + a + R"(,"text":)" + b + "}]}", true, true,
       "B"},
      {"type after text", R"({"content":[{"text":)" + a + R"(,"type":"text"}]})", true, true,
       "A"},
      {"later type", R"({"content":[{"type":"text","type":"thinking","text":)" + a + R"(},{"type":"text","text":)" + b + "}]}",
       true, true,
       "B"},
      {"blocks that are no objects", R"({"content":[1,"x",null,[],{"type":"text","text":)" + a + "}]}", true, true,
       "A"},
      {"text block without text", R"({"content":[{"type":"text"},{"type":"text","text":)" + a + "}]}", true, false,
       "No text content in API response"},
      {"first block with a text", R"({"content":[{"type":"thinking"},{"type":"x","text":7},{"type":"tool","text":)" + a +
       R"(},{"type":"text","text":)" + b + "}]}", false, true,
       "A"},
      {"later usage", R"({"usage":{"input_tokens":5,"output_tokens":6},"content":[{"type":"text","text":)" + a +
       R"(}],"usage":{"output_tokens":7,"output_tokens":8}})", true, true,
       "A", 0, 8},
      {"counts", R"({"content":[{"type":"text","text":)" + a +
       R"(}],"usage":{"input_tokens":18446744073709551615,"output_tokens":18446744073709551616}})", true, true,
       "A",
       18446744073709551615ull, 0},
      {"counts that are not unsigned integers", R"({"content":[{"type":"text","text":)" + a +
       R"(}],"usage":{"input_tokens":1.5,"output_tokens":-3}})", true, true,
       "A", 0, 0},
      {"more such counts", R"({"content":[{"type":"text","text":)" + a +
       R"(}],"usage":{"input_tokens":"12","output_tokens":1e3}})", true, true,
       "A", 0, 0},
      {"usage that is no object", R"({"usage":[1],"content":[{"type":"text","text":)" + a + "}]}", true, true,
       "A", 0, 0},
      {"escapes", R"({"content":[{"type":"text","text":"{\"summary\":\"\u9031 \ud83d\ude00 \\\" \/\"}"}]})", true, true,
       "週 😀 \" /"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"content":[{"type":"text","text":)" + a + "}]}", true, true,
       "A"},
      {"as deep as allowed", R"({"x":)" + nested(127) + R"(,"content":[{"type":"text","text":)" + a + "}]}", true, true,
       "A"},
      {"too deep", R"({"x":)" + nested(130) + R"(,"content":[{"type":"text","text":)" + a + "}]}", true, false,
       "Failed to parse API response: JSON nested deeper than 128 levels"},
      {"not UTF-8", R"({"id":")" "\xFF" R"(","content":[{"type":"text","text":)" + a + "}]}", true, false,
       "Failed to parse API response: "},
      {"lone surrogate", R"({"id":"\ud800","content":[{"type":"text","text":)" + a + "}]}", true, false,
       "Failed to parse API response: "},
      {"raw tab in a string", "{\"id\":\"a\tb\",\"content\":[{\"type\":\"text\",\"text\":" + a + "}]}", true, false,
       "Failed to parse API response: "},
      {"leading zero", R"({"n":01,"content":[{"type":"text","text":)" + a + "}]}", true, false,
       "Failed to parse API response: "},
      {"trailing text", R"({"content":[{"type":"text","text":)" + a + "}]} x", true, false,
       "Failed to parse API response: "},
      {"content no array", R"({"content":{"type":"text","text":)" + a + "}}", true, false,
       "Failed to parse API response: invalid type: map, expected a sequence"},
      {"later content no array", R"({"content":[{"type":"text","text":)" + a + R"(}],"content":null})", true, false,
       "Failed to parse API response: invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    uint64_t in = 99, out = 99;
    auto notes = notes_from_messages_reply(c.body, c.first_text_type, &in, &out);
    if (c.reads) {
      ASSERT_TRUE(notes) << c.name << ": " << notes.error();
      EXPECT_EQ(notes->summary, c.summary_or_error) << c.name;
      EXPECT_EQ(in, c.in) << c.name;
      EXPECT_EQ(out, c.out) << c.name;
    } else {
      ASSERT_FALSE(notes) << c.name;
      EXPECT_TRUE(notes.error().starts_with(c.summary_or_error)) << c.name << ": " << notes.error();
    }
  }
}

TEST_F(SonnetTest, NotesRequestBodies) {
  answer({.body = testing::anthropic_text_reply(std::string(kNotesJson))});
  NotesPromptInput input{.transcript = "A: hi", .tag_candidates = {"営業"}, .memo = "my memo"};
  ASSERT_TRUE(direct().generate_notes(input));
  ASSERT_TRUE(direct().generate_notes_v3(input, "V3 SYSTEM"));
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);

  json v2 = body_of(requests[0]);
  EXPECT_EQ(v2["max_tokens"], 8192);
  EXPECT_EQ(v2["system"], kSonnetNotesSystemPrompt);
  EXPECT_FALSE(v2.contains("thinking"));
  std::string v2_user = v2["messages"][0]["content"];
  EXPECT_EQ(v2_user.find("営業"), std::string::npos);  // no tag candidates or memo in this request
  EXPECT_EQ(v2_user.find("my memo"), std::string::npos);

  json v3 = body_of(requests[1]);
  EXPECT_EQ(v3["max_tokens"], 24000);
  EXPECT_EQ(v3["thinking"], json({{"type", "enabled"}, {"budget_tokens", 16000}}));
  EXPECT_EQ(v3["system"], "V3 SYSTEM");
  std::string v3_user = v3["messages"][0]["content"];
  EXPECT_NE(v3_user.find("営業"), std::string::npos);
  EXPECT_NE(v3_user.find("my memo"), std::string::npos);

  // The notes system prompt: 39 lines, the JSON skeleton in the middle.
  EXPECT_EQ(std::count(kSonnetNotesSystemPrompt.begin(), kSonnetNotesSystemPrompt.end(), '\n'), 38);
  EXPECT_FALSE(kSonnetNotesSystemPrompt.ends_with("\n"));
}

TEST_F(SonnetTest, VersionThreeLogsUsageAndCost) {
  testing::LogCapture logs("quil::llm::sonnet");
  answer({.body = testing::anthropic_reply(json::array({{{"type", "text"}, {"text", std::string(kNotesJson)}}}),
                                           std::pair<uint64_t, uint64_t>{12000, 20000})});
  ASSERT_TRUE(direct().generate_notes_v3({.transcript = "t"}, "s"));
  EXPECT_TRUE(logs.contains("in_tokens=12000, output_tokens=20000 (thinking=~16000, completion=~4000), cost_usd=0.336000"))
      << logs.text();

  answer({.body = testing::anthropic_text_reply(std::string(kNotesJson))});
  std::string transcript(40000, 'a');
  ASSERT_TRUE(direct().generate_notes_v3({.transcript = transcript}, "s"));
  size_t user_bytes = body_of(fake_.requests().back())["messages"][0]["content"].get<std::string>().size();
  uint64_t in = user_bytes / 4;
  EXPECT_TRUE(logs.contains(fmt::format("in_tokens={}, output_tokens=0 (thinking=~0, completion=~0), cost_usd={:.6f}",
                                        in, in * 3.0 / 1e6)))
      << logs.text();
  EXPECT_TRUE(logs.contains("info LLM meeting notes: backend=sonnet-v3-thinking, latency=")) << logs.text();
  EXPECT_EQ(logs.lines().size(), 2u);

  // Failures and the plain notes request log nothing.
  answer({.status = 500, .body = ""});
  EXPECT_FALSE(direct().generate_notes_v3({.transcript = "t"}, "s"));
  answer({.body = testing::anthropic_text_reply(std::string(kNotesJson))});
  EXPECT_TRUE(direct().generate_notes({.transcript = "t"}));
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_FALSE(logs.contains(kKey));
}

// The model id of the Bedrock default, as the runtime's route sees it.
constexpr std::string_view kBedrockPath = "/model/anthropic.claude-sonnet-4-6-20250514-v1:0/converse";

TEST_F(SonnetTest, BedrockNotesAreSignedConverseCalls) {
  env_.set("LLM_BACKEND", "bedrock");
  env_.set("AWS_REGION", "us-west-2");
  use_fake_for("QUIL_BEDROCK_BASE_URL");
  set_aws_credentials();
  fake_.on("POST", std::string(kBedrockPath),
           testing::signed_by(testing::example_aws_credentials(), "us-west-2",
                              {.body = testing::bedrock_reply("```json\n" + std::string(kNotesJson) + "\n```")}));
  testing::LogCapture logs("quil::llm::sonnet");

  auto client = SonnetClient::from_env();
  ASSERT_TRUE(client);
  auto notes = client->generate_notes({.transcript = "A: hi"});
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(notes->summary, "週次の定例");
  ASSERT_TRUE(client->generate_notes_v3({.transcript = "A: hi"}, "V3 SYSTEM"));

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/model/anthropic.claude-sonnet-4-6-20250514-v1%3A0/converse");
  EXPECT_TRUE(requests[0].header("Authorization")->starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
      << *requests[0].header("Authorization");
  json first = body_of(requests[0]);
  EXPECT_EQ(first["inferenceConfig"], json({{"maxTokens", 8192}}));
  EXPECT_EQ(first["system"], json::array({{{"text", kSonnetNotesSystemPrompt}}}));
  EXPECT_EQ(first["messages"][0]["role"], "user");
  json second = body_of(requests[1]);
  EXPECT_EQ(second["inferenceConfig"], json({{"maxTokens", 16384}}));
  EXPECT_EQ(second["system"], json::array({{{"text", "V3 SYSTEM"}}}));

  size_t user_bytes = second["messages"][0]["content"][0]["text"].get<std::string>().size();
  EXPECT_TRUE(logs.contains(fmt::format("backend=sonnet-v3, latency=")) && logs.contains(fmt::format(
      "in_tokens={}, out_tokens={}, cost_usd=", user_bytes / 4, kNotesJson.size() / 4)))
      << logs.text();
}

TEST_F(SonnetTest, BedrockFailures) {
  env_.set("LLM_BACKEND", "bedrock");
  use_fake_for("QUIL_BEDROCK_BASE_URL");
  fake_.on("POST", std::string(kBedrockPath),
           testing::signed_by(testing::example_aws_credentials(), "ap-northeast-1", {.body = testing::bedrock_reply("{}")}));
  auto client = SonnetClient::from_env();
  ASSERT_TRUE(client);

  // No credentials anywhere: no request goes out.
  auto none = client->generate_notes({.transcript = "t"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("Bedrock converse error: no AWS credentials")) << none.error().message();
  EXPECT_TRUE(fake_.requests().empty());

  // Wrong secret: the service refuses the signature.
  env_.set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
  env_.set("AWS_SECRET_ACCESS_KEY", "not-the-secret");
  auto refused = client->generate_notes_v3({.transcript = "t"}, "s");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Bedrock converse error: 403 Forbidden: The request signature")) << refused.error();
  EXPECT_EQ(refused.error().text().find("not-the-secret"), std::string::npos);

  // A reply without text.
  set_aws_credentials();
  fake_.on("POST", std::string(kBedrockPath),
           testing::signed_by(testing::example_aws_credentials(), "ap-northeast-1",
                              {.body = R"({"output":{"message":{"role":"assistant","content":[]}}})"}));
  EXPECT_EQ(client->generate_notes({.transcript = "t"}).error().message(), "No text content in Bedrock response");

  // JSON requests are refused on Bedrock without a request.
  size_t sent = fake_.requests().size();
  EXPECT_EQ(client->complete_json("s", "u").error().text(),
            "complete_json: Bedrock backend not implemented — Phase 1 dogfood uses AnthropicDirect only");
  EXPECT_EQ(fake_.requests().size(), sent);
}

TEST_F(SonnetTest, BedrockAnswersTextRequests) {
  env_.set("LLM_BACKEND", "bedrock");
  use_fake_for("QUIL_BEDROCK_BASE_URL");
  set_aws_credentials();
  fake_.on("POST", std::string(kBedrockPath),
           testing::signed_by(testing::example_aws_credentials(), "ap-northeast-1", {.body = testing::bedrock_reply("pong")}));
  auto client = SonnetClient::from_env();
  ASSERT_TRUE(client);
  auto text = client->generate_text("sys", "ping", 100);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "pong");
  EXPECT_EQ(body_of(only_request())["inferenceConfig"]["maxTokens"], 100);

  fake_.on("POST", std::string(kBedrockPath), FakeResponse{.status = 429, .body = R"({"message":"Too many requests"})"});
  EXPECT_EQ(client->generate_text("sys", "ping", std::nullopt).error().message(), "rate limited");
}

struct BuildCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;  // value nullptr: unset
  bool stored_key;
  std::optional<std::string> model;                      // nullopt: no client
  bool bedrock = false;
  std::string key_or_region = "";
};

TEST_F(SonnetTest, WhichClientTheConfigurationBuilds) {
  const BuildCase cases[] = {
      {"nothing", {}, false, std::nullopt},
      {"env key", {{"ANTHROPIC_API_KEY", "env-key"}}, false, "claude-sonnet-4-6", false, "env-key"},
      {"empty env key taken", {{"ANTHROPIC_API_KEY", ""}}, false, "claude-sonnet-4-6", false, ""},
      {"stored key wins", {{"ANTHROPIC_API_KEY", "env-key"}}, true, "claude-sonnet-4-6", false, "stored-key"},
      {"custom model", {{"ANTHROPIC_API_KEY", "k"}, {"SONNET_MODEL_ID", "claude-x"}}, false, "claude-x", false, "k"},
      {"capital Bedrock is direct", {{"LLM_BACKEND", "Bedrock"}}, true, "claude-sonnet-4-6", false, "stored-key"},
      {"bedrock without any credentials", {{"LLM_BACKEND", "bedrock"}}, true,
       "anthropic.claude-sonnet-4-6-20250514-v1:0", true, "ap-northeast-1"},
      {"bedrock region and model", {{"LLM_BACKEND", "bedrock"}, {"AWS_REGION", "eu-west-1"}, {"SONNET_MODEL_ID", "m"}},
       false, "m", true, "eu-west-1"},
      {"unusable base address", {{"ANTHROPIC_API_KEY", "k"}, {"QUIL_ANTHROPIC_BASE_URL", "http://example.com"}}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) {
      if (value) {
        env.set(name, value);
      } else {
        env.unset(name);
      }
    }
    auto cache = std::make_shared<security::SecretCache>();
    auto store = std::make_shared<pal::FakeSecretStore>();
    security::KeyManager keychain(store, cache);
    if (c.stored_key) {
      ASSERT_TRUE(keychain.set_key("anthropic_api_key", "stored-key"));
    }
    auto client = SonnetClient::from_keychain_or_env(keychain);
    ASSERT_EQ(client.has_value(), c.model.has_value()) << c.name;
    if (!client) continue;
    EXPECT_EQ(client->model_id(), *c.model) << c.name;
    EXPECT_EQ(std::holds_alternative<Bedrock>(client->backend()), c.bedrock) << c.name;
    if (c.bedrock) {
      EXPECT_EQ(std::get<Bedrock>(client->backend()).region, c.key_or_region) << c.name;
      EXPECT_EQ(client->base_url(), "https://bedrock-runtime." + c.key_or_region + ".amazonaws.com") << c.name;
    } else {
      EXPECT_EQ(std::get<AnthropicDirect>(client->backend()).api_key, c.key_or_region) << c.name;
      EXPECT_EQ(client->base_url(), "https://api.anthropic.com") << c.name;
    }
  }
}

}  // namespace
}  // namespace quil::llm::test
