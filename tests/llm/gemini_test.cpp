#include "llm/gemini.hpp"

#include <gtest/gtest.h>

#include "http/shared_clients.hpp"
#include "llm_fixture.hpp"

namespace quil::llm::test {
namespace {

using nlohmann::json;

constexpr std::string_view kGeminiKey = "AIza-test-key";
constexpr std::string_view kGeneratePath = "/v1beta/models/gemini-2.5-flash:generateContent";
constexpr std::string_view kEmbedPath = "/v1beta/models/gemini-embedding-001:embedContent";

class GeminiTest : public LlmServiceTest {
 protected:
  GeminiClient gemini(http::Client http = http::client(300)) const {
    return GeminiClient(std::string(kGeminiKey), "gemini-2.5-flash", fake_.url(), http);
  }
  void answer(FakeResponse response) { fake_.on("POST", std::string(kGeneratePath), std::move(response)); }
  void answer_embedding(FakeResponse response) { fake_.on("POST", std::string(kEmbedPath), std::move(response)); }
};

TEST_F(GeminiTest, TextRequestAsReceivedKeepsTheKeyOutOfTheAddress) {
  answer({.body = testing::gemini_reply(json::array({{{"text", "answer"}}}))});
  auto text = gemini().generate_text("sys", "user", std::nullopt);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "answer");
  FakeRequest r = only_request();
  EXPECT_EQ(r.target, kGeneratePath);  // no query at all
  EXPECT_EQ(r.header("x-goog-api-key"), kGeminiKey);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(body_of(r), json::parse(R"({"system_instruction":{"parts":[{"text":"sys"}]},
      "contents":[{"role":"user","parts":[{"text":"user"}]}],
      "generation_config":{"max_output_tokens":8192,"temperature":0}})"));
  ASSERT_TRUE(gemini().generate_text("s", "u", 1000));
  EXPECT_EQ(body_of(fake_.requests().back())["generation_config"]["max_output_tokens"], 1000);
}

struct PartsCase {
  const char* name;
  json parts;
  std::string shown;
  bool ok;
};

TEST_F(GeminiTest, TheAnswerIsTheLastPartThatIsNotAThought) {
  const PartsCase cases[] = {
      {"thought then text", json::parse(R"([{"thought":true,"text":"A"},{"text":"B"}])"), "B", true},
      {"text then thought", json::parse(R"([{"text":"B"},{"thought":true,"text":"A"}])"), "B", true},
      {"only a thought", json::parse(R"([{"thought":true,"text":"A"}])"), "A", true},
      {"thought false", json::parse(R"([{"thought":false,"text":"B"}])"), "B", true},
      {"thought not a boolean", json::parse(R"([{"text":"B"},{"thought":"yes","text":"C"}])"), "C", true},
      {"function call", json::parse(R"([{"functionCall":{"name":"f"}}])"), "parse error: no text part in response", false},
      {"no parts", json::array(), "parse error: no text part in response", false},
  };
  for (const auto& c : cases) {
    answer({.body = testing::gemini_reply(c.parts)});
    auto got = gemini().generate_text("s", "u", std::nullopt);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(got ? *got : got.error().message(), c.shown) << c.name;
  }
}

struct FailureCase {
  const char* name;
  FakeResponse response;
  LlmError::Kind kind;
  std::string shown;
};

TEST_F(GeminiTest, TextRequestFailures) {
  std::string long_body(1000, 'y');
  std::string long_candidates = R"({"candidates":[],"note":")" + std::string(400, 'z') + R"("})";
  const FailureCase cases[] = {
      {"no candidates", {.body = R"({"candidates":[]})"}, LlmError::Kind::ParseError,
       R"(parse error: missing candidates[0].content.parts: {"candidates":[]})"},
      {"cut after 300 characters", {.body = long_candidates}, LlmError::Kind::ParseError,
       "parse error: missing candidates[0].content.parts: " + long_candidates.substr(0, 300)},
      {"429", {.status = 429, .body = testing::gemini_error(429, "quota")}, LlmError::Kind::RateLimited, "rate limited"},
      {"500", {.status = 500, .body = long_body, .content_type = "text/plain"}, LlmError::Kind::ApiError,
       "api error 500: " + std::string(300, 'y')},
      {"body cut mid-way", {.body = R"({"candidates":[{"content":{"parts":[{"te)"}, LlmError::Kind::Other, "parse error"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto got = gemini().generate_text("s", "u", std::nullopt);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.shown)) << c.name << ": " << got.error().message();
  }
  answer({.body = testing::gemini_reply(json::array({{{"text", "late"}}})), .delay = std::chrono::milliseconds(1500)});
  auto short_client = http::Client::build(1);
  ASSERT_TRUE(short_client);
  EXPECT_EQ(gemini(*short_client).generate_text("s", "u", std::nullopt).error().kind, LlmError::Kind::Timeout);
}

constexpr std::string_view kStreamPath = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

std::string stream_event(const json& parts) {
  return "data: " + json{{"candidates", {{{"content", {{"parts", parts}}}}}}}.dump() + "\r\n\r\n";
}

TEST_F(GeminiTest, StreamedTextArrivesPieceByPieceWithoutThoughts) {
  fake_.on("POST", std::string(kStreamPath),
           FakeResponse{.content_type = "text/event-stream",
                        .chunks = {": keep-alive\n\n", stream_event(json::parse(R"([{"thought":true,"text":"T"}])")),
                                   // an event cut across two writes
                                   stream_event(json::parse(R"([{"text":"予算は"}])")).substr(0, 20),
                                   stream_event(json::parse(R"([{"text":"予算は"}])")).substr(20),
                                   stream_event(json::parse(R"([{"text":"承認"},{"text":""},{"text":"済み"}])")),
                                   "data: " + json{{"usageMetadata", {{"promptTokenCount", 3}}}}.dump()}});
  std::vector<std::string> pieces;
  auto text = gemini().stream_text("sys", "user", 1536, [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "予算は承認済み");
  EXPECT_EQ(pieces, (std::vector<std::string>{"予算は", "承認", "済み"}));
  FakeRequest r = only_request();
  EXPECT_EQ(r.target, std::string(kStreamPath) + "?alt=sse");
  EXPECT_EQ(r.header("x-goog-api-key"), kGeminiKey);
  EXPECT_EQ(body_of(r)["generation_config"]["max_output_tokens"], 1536);
}

TEST_F(GeminiTest, StreamedTextFailures) {
  const FailureCase cases[] = {
      {"429", {.status = 429, .body = testing::gemini_error(429, "quota")}, LlmError::Kind::RateLimited, "rate limited"},
      {"500", {.status = 500, .body = testing::gemini_error(500, "down")}, LlmError::Kind::ApiError, "api error 500"},
      {"not JSON", {.content_type = "text/event-stream", .chunks = {"data: {\"candidates\":[\n\n"}},
       LlmError::Kind::ParseError, "parse error: unreadable stream event"},
      {"no text at all", {.content_type = "text/event-stream", .chunks = {stream_event(json::array())}},
       LlmError::Kind::ParseError, "parse error: no text part in response"},
  };
  for (const auto& c : cases) {
    fake_.on("POST", std::string(kStreamPath), c.response);
    auto got = gemini().stream_text("s", "u", std::nullopt, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.shown)) << c.name << ": " << got.error().message();
  }
}

TEST_F(GeminiTest, EmbeddingsAreExactly768Numbers) {
  answer_embedding({.body = testing::gemini_embedding(768)});
  auto vector = gemini().embed_text("");
  ASSERT_TRUE(vector) << vector.error().message();
  EXPECT_EQ(vector->size(), 768u);
  FakeRequest r = only_request();
  EXPECT_EQ(r.target, kEmbedPath);
  EXPECT_EQ(r.header("x-goog-api-key"), kGeminiKey);
  EXPECT_EQ(body_of(r), json::parse(R"({"model":"models/gemini-embedding-001","content":{"parts":[{"text":""}]},
                                        "outputDimensionality":768})"));

  json mixed = json::array();
  for (int i = 0; i < 765; ++i) mixed.push_back(0.5);
  mixed.push_back(0);
  mixed.push_back(1);
  mixed.push_back(-1);
  answer_embedding({.body = json{{"embedding", {{"values", mixed}}}}.dump()});
  auto integers = gemini().embed_text("x");
  ASSERT_TRUE(integers);
  EXPECT_EQ((std::vector<float>(integers->end() - 3, integers->end())), (std::vector<float>{0.0f, 1.0f, -1.0f}));
}

TEST_F(GeminiTest, EmbeddingFailures) {
  json with_null = json::parse(testing::gemini_embedding(768));
  with_null["embedding"]["values"][10] = nullptr;
  const FailureCase cases[] = {
      {"767", {.body = testing::gemini_embedding(767)}, LlmError::Kind::ParseError,
       "parse error: Expected 768-dim embedding, got 767 dims"},
      {"769", {.body = testing::gemini_embedding(769)}, LlmError::Kind::ParseError,
       "parse error: Expected 768-dim embedding, got 769 dims"},
      {"empty", {.body = testing::gemini_embedding(0)}, LlmError::Kind::ParseError,
       "parse error: Expected 768-dim embedding, got 0 dims"},
      {"null among values", {.body = with_null.dump()}, LlmError::Kind::ParseError,
       "parse error: non-numeric value in embedding"},
      {"no embedding", {.body = R"({"other":1})"}, LlmError::Kind::ParseError,
       R"(parse error: embedding.values missing in response: {"other":1})"},
      {"not JSON", {.body = "<html>", .content_type = "text/html"}, LlmError::Kind::ParseError, "parse error: parse error"},
      {"429", {.status = 429, .body = testing::gemini_error(429, "quota")}, LlmError::Kind::RateLimited, "rate limited"},
      {"400", {.status = 400, .body = testing::gemini_error(400, "bad")}, LlmError::Kind::ApiError,
       "api error 400: " + testing::gemini_error(400, "bad")},
  };
  for (const auto& c : cases) {
    answer_embedding(c.response);
    auto got = gemini().embed_text("x");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.shown)) << c.name << ": " << got.error().message();
  }
}

struct GeminiNotesCase {
  const char* name;
  FakeResponse response;
  std::string error;  // "" when the notes read
};

TEST_F(GeminiTest, NotesRequestsReadRepliesAndWordTheirFailures) {
  json second_part_text = json::array({{{"inlineData", {{"mimeType", "x"}}}}, {{"text", std::string(kNotesJson)}}});
  const GeminiNotesCase cases[] = {
      {"fenced", {.body = testing::gemini_reply(json::array({{{"text", "```json\n" + std::string(kNotesJson) + "\n```"}}}))}, ""},
      {"first part without text", {.body = testing::gemini_reply(second_part_text)}, ""},
      {"403 with message", {.status = 403, .body = testing::gemini_error(403, "API key not valid")},
       "Gemini API error: API key not valid"},
      {"503 empty", {.status = 503, .body = ""}, "Gemini API error: HTTP 503 Service Unavailable"},
      {"a long message is quoted in part",
       {.status = 500, .body = testing::gemini_error(500, "x" + std::string(20000, 'y'))},
       "Gemini API error: x" + std::string(299, 'y')},
      {"no candidates", {.body = R"({"usageMetadata":{}})"}, "Failed to parse Gemini response: missing field `candidates`"},
      {"candidate without content", {.body = R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"},
       "Failed to parse Gemini response: missing field `content`"},
      {"empty candidates", {.body = R"({"candidates":[]})"}, "No text content in Gemini response"},
      {"no summary", {.body = testing::gemini_reply(json::array({{{"text", R"({"risks":[]})"}}}))},
       "Failed to parse meeting notes JSON: missing field `summary`"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto v2 = gemini().generate_notes({.transcript = "t"});
    auto v3 = gemini().generate_notes_v3({.transcript = "t"}, "V3");
    if (c.error.empty()) {
      ASSERT_TRUE(v2) << c.name << ": " << v2.error().message();
      ASSERT_TRUE(v3) << c.name << ": " << v3.error();
      EXPECT_EQ(v2->summary, "週次の定例") << c.name;
      continue;
    }
    ASSERT_FALSE(v2) << c.name;
    ASSERT_FALSE(v3) << c.name;
    EXPECT_EQ(v2.error().kind, LlmError::Kind::Other) << c.name;
    EXPECT_TRUE(v2.error().message().starts_with(c.error)) << c.name << ": " << v2.error().message();
    EXPECT_TRUE(v3.error().text().starts_with(c.error)) << c.name << ": " << v3.error();
    EXPECT_LT(v3.error().text().size(), c.error.size() + 100) << c.name;
  }
}

TEST_F(GeminiTest, NotesRequestBodies) {
  answer({.body = testing::gemini_reply(json::array({{{"text", std::string(kNotesJson)}}}))});
  NotesPromptInput input{.transcript = "A: hi", .memo = "my memo"};
  ASSERT_TRUE(gemini().generate_notes(input));
  ASSERT_TRUE(gemini().generate_notes_v3(input, "V3 SYSTEM"));
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header("x-goog-api-key"), kGeminiKey);

  json v2 = body_of(requests[0]);
  EXPECT_EQ(v2["system_instruction"]["parts"][0]["text"], kGeminiNotesSystemPrompt);
  EXPECT_EQ(v2["generation_config"], json({{"maxOutputTokens", 4096}, {"responseMimeType", "application/json"}}));
  EXPECT_EQ(v2["contents"][0]["parts"][0]["text"].get<std::string>().find("my memo"), std::string::npos);

  json v3 = body_of(requests[1]);
  EXPECT_EQ(v3["systemInstruction"]["parts"][0]["text"], "V3 SYSTEM");
  EXPECT_EQ(v3["generationConfig"], json({{"maxOutputTokens", 16384}, {"responseMimeType", "application/json"}}));
  EXPECT_NE(v3["contents"][0]["parts"][0]["text"].get<std::string>().find("my memo"), std::string::npos);

  EXPECT_EQ(kGeminiNotesSystemPrompt.size(), 4506u);
  EXPECT_EQ(std::count(kGeminiNotesSystemPrompt.begin(), kGeminiNotesSystemPrompt.end(), '\n'), 77);
}

TEST_F(GeminiTest, VersionThreeLogsUsageAndCost) {
  testing::LogCapture logs("quil::llm::gemini");
  json parts = json::array({{{"text", std::string(kNotesJson)}}});
  answer({.body = testing::gemini_reply(parts, std::array<uint64_t, 3>{10000, 2000, 1000})});
  ASSERT_TRUE(gemini().generate_notes_v3({.transcript = "t"}, "s"));
  answer({.body = testing::gemini_reply(parts)});
  ASSERT_TRUE(gemini().generate_notes_v3({.transcript = "t"}, "s"));
  answer({.status = 500, .body = ""});
  ASSERT_FALSE(gemini().generate_notes_v3({.transcript = "t"}, "s"));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u) << logs.text();
  EXPECT_TRUE(lines[0].starts_with("info LLM meeting notes: backend=gemini-v3, latency=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      "ms, prompt_tokens=10000, candidates_tokens=2000, thoughts_tokens=1000, total_output=3000, cost_usd=0.010500"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "ms, prompt_tokens=0, candidates_tokens=0, thoughts_tokens=0, total_output=0, cost_usd=0.000000"))
      << lines[1];
  EXPECT_FALSE(logs.contains(kGeminiKey));
}

struct GeminiEnvCase {
  const char* name;
  const char* key;       // nullptr: unset
  const char* fallback;  // nullptr: unset
  std::optional<std::string> model;
};

TEST_F(GeminiTest, FromEnvironment) {
  const GeminiEnvCase cases[] = {
      {"no key", nullptr, "google/gemini-x", std::nullopt},
      {"empty key", "", nullptr, "gemini-2.5-flash"},
      {"google model", "k", "google/gemini-2.5-pro", "gemini-2.5-pro"},
      {"capital G", "k", "Google/gemini-2.5-pro", "gemini-2.5-flash"},
      {"other prefix", "k", "openai/gpt", "gemini-2.5-flash"},
      {"prefix alone", "k", "google/", ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    if (c.key) env.set("GEMINI_API_KEY", c.key);
    if (c.fallback) env.set("FALLBACK_LLM_PROVIDER", c.fallback);
    auto client = GeminiClient::from_env();
    ASSERT_EQ(client.has_value(), c.model.has_value()) << c.name;
    if (client) {
      EXPECT_EQ(client->model_id(), *c.model) << c.name;
    }
  }
}

}  // namespace
}  // namespace quil::llm::test
