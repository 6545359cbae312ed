#include "llm/notes_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "llm_fixture.hpp"
#include "support/meeting_rows.hpp"
#include "support/net.hpp"
#include "support/sql.hpp"

namespace quil::llm::test {
namespace {

using nlohmann::json;

constexpr std::string_view kOpenAiPath = "/v1/chat/completions";
constexpr std::string_view kAnthropicPath = "/v1/messages";
constexpr std::string_view kGeminiPath = "/v1beta/models/gemini-2.5-flash:generateContent";

// A transcript just long enough for the engines (over 100 characters).
const std::string kEngineTranscript =
    "田中：来期の予算について確認します。\n佐藤：1,200万円で進めたいと考えています。\n"
    "田中：承認します。見積もりは来週までに私が送ります。\n佐藤：ACMEへの連絡もお願いします。\n"
    "田中：わかりました。次回は採用計画を話しましょう。";

constexpr std::string_view kCompactReply =
    R"({"title":"予算確認","overview":["予算1,200万円を承認"],"action_items":[{"assignee":"田中","task":"見積もり送付"}]})";
constexpr std::string_view kSonnetNotes = R"({"title":"予算","summary":"予算を承認した。"})";
constexpr std::string_view kGeminiNotes = R"({"title":"予算G","summary":"Gemini の要約"})";
constexpr std::string_view kRefusal = R"({"summary":"申し訳ありませんが、処理できません。"})";

// Answers in turn, repeating the last one.
FakeHttpServer::Handler in_turn(std::vector<FakeResponse> answers) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [answers = std::move(answers), next](const FakeRequest&) {
    size_t i = next->fetch_add(1);
    return answers[std::min(i, answers.size() - 1)];
  };
}

FakeResponse openai_ok(std::string_view content = kCompactReply) {
  return {.body = testing::openai_reply(std::string(content))};
}
FakeResponse sonnet_ok(std::string_view notes = kSonnetNotes) { return {.body = testing::anthropic_text_reply(notes)}; }
FakeResponse gemini_ok(std::string_view notes = kGeminiNotes) {
  return {.body = testing::gemini_reply(json::array({{{"text", notes}}}))};
}
FakeResponse failing(int status, std::string body) { return {.status = status, .body = std::move(body)}; }

class NotesEngineTest : public LlmServiceTest {
 protected:
  void SetUp() override {
    LlmServiceTest::SetUp();
    env_.unset("QUIL_MEETING_NOTES_LLM");
    for (const char* variable : {"QUIL_OPENAI_BASE_URL", "QUIL_ANTHROPIC_BASE_URL", "QUIL_GEMINI_BASE_URL"}) {
      use_fake_for(variable);
    }
    env_.set("OPENAI_API_KEY", "sk-openai");
    env_.set("ANTHROPIC_API_KEY", "sk-ant");
    env_.set("GEMINI_API_KEY", "gm-key");
  }

  NotesServices services() {
    return NotesServices{.keychain = keychain_,
                         .notify = [this](std::string_view title, std::string_view body) {
                           std::lock_guard lock(mutex_);
                           notices_.push_back(std::string(title) + "|" + std::string(body));
                         },
                         .sleep = [this](std::chrono::milliseconds wait) { waits_.push_back(wait.count()); }};
  }

  NotesRequest request(std::string transcript = kEngineTranscript) const {
    return {.meeting_id = "m1", .user_id = "u1", .data_dir = data_.path(), .context = {.transcript = std::move(transcript)}};
  }

  NotesOutcome generate(std::string transcript = kEngineTranscript) {
    return generate_notes_with_fallback(request(std::move(transcript)), services());
  }

  // The services asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : fake_.requests()) {
      out.push_back(r.path == kOpenAiPath ? "openai" : r.path == kAnthropicPath ? "sonnet" : r.path == kGeminiPath ? "gemini" : r.path);
    }
    return out;
  }

  // The user message of the i-th request.
  std::string user_message(size_t i) const {
    FakeRequest r = fake_.requests().at(i);
    json body = body_of(r);
    if (r.path == kGeminiPath) return body["contents"][0]["parts"][0]["text"];
    if (r.path == kAnthropicPath) return body["messages"][0]["content"];
    return body["messages"][1]["content"];
  }

  testing::TempDir data_;
  std::mutex mutex_;
  std::vector<std::string> notices_;
  std::vector<long long> waits_;
};

TEST(NotesMode, OnlyTheExactWordsSelectAnotherEngine) {
  struct Case {
    std::optional<std::string> value;
    LlmMode mode;
  } cases[] = {
      {std::nullopt, LlmMode::Gpt},          {"", LlmMode::Gpt},
      {"auto", LlmMode::Auto},               {"Auto", LlmMode::Gpt},
      {" auto", LlmMode::Gpt},               {"auto ", LlmMode::Gpt},
      {"sonnet", LlmMode::Gpt},              {"sonnet-only", LlmMode::SonnetOnly},
      {"SONNET-ONLY", LlmMode::Gpt},         {"gemini-only", LlmMode::GeminiOnly},
      {"gemini", LlmMode::Gpt},              {"gpt", LlmMode::Gpt},
  };
  for (const Case& c : cases) EXPECT_EQ(notes_mode_from(c.value), c.mode) << c.value.value_or("<unset>");
  EXPECT_EQ(llm_mode_name(LlmMode::SonnetOnly), "SonnetOnly");
}

// Anthropic's error body: {"type":"error","error":{"type":...,"message":...}}.
std::string anthropic_failure(std::string_view type, std::string_view message) {
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

// Whether Sonnet is tried again, skipped for Gemini as a retired model, or
// its failure returned is decided by what the service answered (status and
// so kind), whatever words its message holds; the outcome keeps the kind.
TEST_F(NotesEngineTest, SonnetFailuresAreRetriedOrSkippedByWhatTheServiceAnswered) {
  struct Case {
    std::string name;
    std::optional<FakeResponse> sonnet;  // nullopt: nobody listens at Anthropic's address
    std::vector<std::string> asked;
    std::string outcome;  // the engine, or "error: " and the kind
  };
  const std::vector<Case> cases = {
      {"529 overloaded: once more, then Gemini", failing(529, anthropic_failure("overloaded_error", "Overloaded")),
       {"sonnet", "sonnet", "gemini"}, "gemini-2.5-flash/v3"},
      {"500 api_error: once more, then Gemini", failing(500, anthropic_failure("api_error", "Internal server error")),
       {"sonnet", "sonnet", "gemini"}, "gemini-2.5-flash/v3"},
      {"429 rate limit: once more, then Gemini",
       failing(429, anthropic_failure("rate_limit_error", "Number of request tokens has exceeded your rate limit")),
       {"sonnet", "sonnet", "gemini"}, "gemini-2.5-flash/v3"},
      {"no answer: once more, then Gemini", std::nullopt, {"gemini"}, "gemini-2.5-flash/v3"},
      {"404 model gone: straight to Gemini", failing(404, anthropic_failure("not_found_error", "model: claude-x")),
       {"sonnet", "gemini"}, "gemini-2.5-flash/v3"},
      {"401 key refused though its text says not found",
       failing(401, anthropic_failure("authentication_error", "API key not found")), {"sonnet"}, "error: key_refused"},
      {"400 request refused though its text names a timeout",
       failing(400, anthropic_failure("invalid_request_error", "timeout: must be at most 600 (connection setting)")),
       {"sonnet"}, "error: service_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer fake;
    env_.set("QUIL_GEMINI_BASE_URL", fake.url());
    env_.set("QUIL_ANTHROPIC_BASE_URL",
             c.sonnet ? fake.url() : "http://127.0.0.1:" + std::to_string(quil::testing::closed_port()));
    if (c.sonnet) fake.on("POST", std::string(kAnthropicPath), in_turn({*c.sonnet}));
    fake.on("POST", std::string(kGeminiPath), in_turn({gemini_ok()}));
    env_.set("QUIL_MEETING_NOTES_LLM", "auto");
    auto notes = generate();
    std::vector<std::string> order;
    for (const FakeRequest& r : fake.requests()) order.push_back(r.path == kAnthropicPath ? "sonnet" : "gemini");
    EXPECT_EQ(order, c.asked);
    if (c.outcome.starts_with("error: ")) {
      ASSERT_FALSE(notes) << notes->engine;
      EXPECT_EQ(error_kind_name(notes.error().kind), c.outcome.substr(7)) << notes.error();
    } else {
      ASSERT_TRUE(notes) << notes.error();
      EXPECT_EQ(notes->engine, c.outcome);
    }
  }
}

// Gemini's failure after its retries is stored with the kind of its last
// answer, so the page says what went wrong.
TEST_F(NotesEngineTest, GeminiFailureAfterRetriesKeepsItsKind) {
  const std::vector<std::pair<FakeResponse, ErrorKind>> cases = {
      {failing(429, testing::gemini_error(429, "Resource has been exhausted")), ErrorKind::RateLimited},
      {failing(503, testing::gemini_error(503, "The model is overloaded")), ErrorKind::ServiceDown},
      {failing(403, testing::gemini_error(403, "API key not valid")), ErrorKind::KeyRefused},
  };
  env_.set("QUIL_MEETING_NOTES_LLM", "gemini-only");
  for (const auto& [answer, kind] : cases) {
    testing::FakeHttpServer fake;
    env_.set("QUIL_GEMINI_BASE_URL", fake.url());
    fake.on("POST", std::string(kGeminiPath), in_turn({answer}));
    auto notes = generate();
    ASSERT_FALSE(notes) << answer.status;
    EXPECT_EQ(error_kind_name(notes.error().kind), error_kind_name(kind)) << notes.error();
    EXPECT_TRUE(notes.error().text().starts_with("Gemini V3 failed after retries: ")) << notes.error();
  }
}

TEST_F(NotesEngineTest, EachValueOfTheSwitchReachesItsEngine) {
  fake_.on("POST", std::string(kOpenAiPath), openai_ok());
  fake_.on("POST", std::string(kAnthropicPath), sonnet_ok());
  fake_.on("POST", std::string(kGeminiPath), gemini_ok());
  struct Case {
    std::optional<std::string> value;
    std::string engine;
    std::string line;
  } cases[] = {
      {std::nullopt, "gpt-terse/gpt-5.6-luna", "LlmMode::Gpt — default engine, GPT-5.4 TERSE notes primary, Gemini V3 fallback"},
      {"Auto", "gpt-terse/gpt-5.6-luna", "LlmMode::Gpt — default engine"},
      {"auto", "sonnet-v3/claude-sonnet-4-6", "LlmMode::Auto — ops/debug override, Sonnet V3 primary, Gemini V3 fallback"},
      {"sonnet-only", "sonnet-v3/claude-sonnet-4-6", "LlmMode::SonnetOnly — using Sonnet V3, no fallback"},
      {"gemini-only", "gemini-2.5-flash/v3", "LlmMode::GeminiOnly — using Gemini V3"},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs("quil::llm::notes");
    if (c.value) env_.set("QUIL_MEETING_NOTES_LLM", *c.value);
    else env_.unset("QUIL_MEETING_NOTES_LLM");
    auto notes = generate();
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->engine, c.engine) << c.value.value_or("<unset>");
    EXPECT_TRUE(logs.contains(c.line)) << logs.text();
    EXPECT_TRUE(logs.contains("meeting notes LLM routing: user=u1, env_override=")) << logs.text();
  }
  EXPECT_TRUE(notices_.empty());
}

struct FallbackCase {
  const char* name;
  std::optional<std::string> mode;
  std::vector<FakeResponse> openai, sonnet, gemini;
  std::vector<std::string> asked;
  std::string outcome;  // the engine label, or "error: " and the error's start
  std::vector<std::string> notices;
  std::vector<long long> waits = {};
};

TEST_F(NotesEngineTest, FallbackOrderWhenEnginesFail) {
  const std::string sonnet503 = testing::anthropic_error("Overloaded");
  const FallbackCase cases[] = {
      {"compact 500: notice, then Gemini", std::nullopt, {failing(500, "<html/>")}, {}, {gemini_ok()},
       {"openai", "gemini"}, "gemini-2.5-flash/v3",
       {"Quil 管理者通知|GPT 議事録障害、Gemini にフォールバック: OpenAI API error: HTTP 500 Internal Server Error"}},
      {"compact refusal: Gemini without a notice", std::nullopt, {openai_ok(R"({"overview":[" "]})")}, {}, {gemini_ok()},
       {"openai", "gemini"}, "gemini-2.5-flash/v3", {}},
      {"compact and Gemini fail: Gemini's last error after two waits", std::nullopt,
       {failing(429, testing::openai_error("Rate limit reached"))}, {},
       {failing(500, testing::gemini_error(500, "first")), failing(500, testing::gemini_error(500, "second")),
        failing(503, "<html/>")},
       {"openai", "gemini", "gemini", "gemini"},
       "error: Gemini V3 failed after retries: Gemini API error: HTTP 503 Service Unavailable",
       {"Quil 管理者通知|GPT 議事録障害、Gemini にフォールバック: OpenAI API error: Rate limit reached"},
       {1501, 4006}},
      {"Sonnet 503 once: the second attempt counts, unchecked", "auto", {},
       {failing(503, sonnet503), sonnet_ok(kRefusal)}, {}, {"sonnet", "sonnet"}, "sonnet-v3/claude-sonnet-4-6", {}},
      {"Sonnet 503 twice: notice, then Gemini", "auto", {}, {failing(503, sonnet503)}, {gemini_ok()},
       {"sonnet", "sonnet", "gemini"}, "gemini-2.5-flash/v3",
       {"Quil 管理者通知|Sonnet 障害、フォールバック発生: Anthropic API error 503 Service Unavailable: Overloaded"}},
      {"Sonnet model gone: notice, straight to Gemini", "auto", {},
       {failing(404, testing::anthropic_error("model: claude-sonnet-4-6"))}, {gemini_ok()}, {"sonnet", "gemini"},
       "gemini-2.5-flash/v3",
       {"Quil 管理者通知|Sonnet モデル廃止検出、新モデル評価が必要: Anthropic API error 404 Not Found: model: "
        "claude-sonnet-4-6"}},
      {"Sonnet auth error: returned, Gemini untouched", "auto", {},
       {failing(401, testing::anthropic_error("invalid x-api-key"))}, {gemini_ok()}, {"sonnet"},
       "error: Anthropic API error 401 Unauthorized: invalid x-api-key", {}},
      {"Sonnet refusal: Gemini", "auto", {}, {sonnet_ok(kRefusal)}, {gemini_ok()}, {"sonnet", "gemini"},
       "gemini-2.5-flash/v3", {}},
      {"Sonnet only: an error stays an error", "sonnet-only", {}, {failing(503, sonnet503)}, {gemini_ok()}, {"sonnet"},
       "error: Anthropic API error 503 Service Unavailable: Overloaded", {}},
      {"Gemini fallback notes refused: the transcript itself", std::nullopt, {failing(500, "{}")}, {},
       {gemini_ok(kRefusal)}, {"openai", "gemini"}, "gemini-2.5-flash/v3-fallback",
       {"Quil 管理者通知|GPT 議事録障害、Gemini にフォールバック: OpenAI API error: HTTP 500 Internal Server Error"}},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer fake;
    for (const char* variable : {"QUIL_OPENAI_BASE_URL", "QUIL_ANTHROPIC_BASE_URL", "QUIL_GEMINI_BASE_URL"}) {
      env_.set(variable, fake.url());
    }
    if (!c.openai.empty()) fake.on("POST", std::string(kOpenAiPath), in_turn(c.openai));
    if (!c.sonnet.empty()) fake.on("POST", std::string(kAnthropicPath), in_turn(c.sonnet));
    if (!c.gemini.empty()) fake.on("POST", std::string(kGeminiPath), in_turn(c.gemini));
    if (c.mode) env_.set("QUIL_MEETING_NOTES_LLM", *c.mode);
    else env_.unset("QUIL_MEETING_NOTES_LLM");
    notices_.clear();
    waits_.clear();

    auto notes = generate();
    std::vector<std::string> order;
    for (const FakeRequest& r : fake.requests()) {
      order.push_back(r.path == kOpenAiPath ? "openai" : r.path == kAnthropicPath ? "sonnet" : "gemini");
    }
    EXPECT_EQ(order, c.asked);
    if (c.outcome.starts_with("error: ")) {
      ASSERT_FALSE(notes) << notes->engine;
      EXPECT_TRUE(notes.error().text().starts_with(c.outcome.substr(7))) << notes.error();
    } else {
      ASSERT_TRUE(notes) << notes.error();
      EXPECT_EQ(notes->engine, c.outcome);
      if (c.outcome.ends_with("-fallback")) {
        EXPECT_EQ(notes->notes, meetings::MeetingNotes{.summary = kEngineTranscript});
      }
    }
    EXPECT_EQ(notices_, c.notices);
    EXPECT_EQ(waits_, c.waits);
  }
}

TEST_F(NotesEngineTest, MissingOpenAiKeyNotifiesAndFallsBack) {
  testing::LogCapture logs("quil::llm::notes");
  env_.unset("OPENAI_API_KEY");
  fake_.on("POST", std::string(kGeminiPath), gemini_ok());
  auto notes = generate();
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(notes->engine, "gemini-2.5-flash/v3");
  EXPECT_EQ(asked(), (std::vector<std::string>{"gemini"}));
  EXPECT_EQ(notices_, (std::vector<std::string>{
                          "Quil 管理者通知|GPT 議事録障害、Gemini にフォールバック: OpenAI API key not found (keychain/secrets/env)"}));
  EXPECT_TRUE(logs.has("error [ADMIN NOTIFICATION] GPT 議事録障害、Gemini にフォールバック: OpenAI API key not found "
                       "(keychain/secrets/env)"))
      << logs.text();
  EXPECT_TRUE(logs.has("warning GPT TERSE notes failed (OpenAI API key not found (keychain/secrets/env)) — falling back "
                       "to Gemini V3"))
      << logs.text();
}

// An outage met by a batch of meetings is told once for the batch; a
// meeting asked on its own is told each time.
TEST_F(NotesEngineTest, MeetingsSharingABatchGiveOneAdministratorNoticeForAnOutage) {
  testing::LogCapture logs("quil::llm::notes");
  env_.unset("OPENAI_API_KEY");
  fake_.on("POST", std::string(kGeminiPath), gemini_ok());
  auto batch = std::make_shared<AdminNoticeOnce>();
  for (int i = 0; i < 3; ++i) {
    NotesRequest one = request();
    one.admin_notices = batch;
    ASSERT_TRUE(generate_notes_with_fallback(one, services()));
  }
  EXPECT_EQ(notices_.size(), 1u);
  auto admin_lines = [&] {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.starts_with("error [ADMIN NOTIFICATION]") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(admin_lines(), 1u);
  ASSERT_TRUE(generate());
  ASSERT_TRUE(generate());
  EXPECT_EQ(notices_.size(), 3u);
  EXPECT_EQ(admin_lines(), 3u);
}

TEST_F(NotesEngineTest, AKeyIsFoundForTheSelectedEngineOrItsFallback) {
  struct Case {
    std::optional<std::string> mode;
    bool openai, anthropic, gemini;
    bool has_key;
  };
  const Case cases[] = {
      {std::nullopt, false, false, false, false}, {std::nullopt, true, false, false, true},
      {std::nullopt, false, true, false, false},  {std::nullopt, false, false, true, true},
      {"auto", false, true, false, true},         {"auto", true, false, false, false},
      {"auto", false, false, true, true},         {"sonnet-only", false, false, true, false},
      {"sonnet-only", false, true, false, true},  {"gemini-only", true, true, false, false},
      {"gemini-only", false, false, true, true},
  };
  env_.unset("LLM_BACKEND");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<unset>") + " " + std::to_string(c.openai) + std::to_string(c.anthropic) +
                 std::to_string(c.gemini));
    if (c.mode) {
      env_.set("QUIL_MEETING_NOTES_LLM", *c.mode);
    } else {
      env_.unset("QUIL_MEETING_NOTES_LLM");
    }
    c.openai ? env_.set("OPENAI_API_KEY", "sk-openai") : env_.unset("OPENAI_API_KEY");
    c.anthropic ? env_.set("ANTHROPIC_API_KEY", "sk-ant") : env_.unset("ANTHROPIC_API_KEY");
    c.gemini ? env_.set("GEMINI_API_KEY", "gm-key") : env_.unset("GEMINI_API_KEY");
    // A key manager of its own: found keys are cached.
    security::KeyManager keys{system_store_, std::make_shared<security::SecretCache>()};
    EXPECT_EQ(notes_engine_has_key(keys), c.has_key);
  }
}

TEST_F(NotesEngineTest, ShortTranscriptsStopBeforeAnyRequestExceptInSonnetOnly) {
  fake_.on("POST", std::string(kAnthropicPath), sonnet_ok());
  std::string short_transcript = "  " + std::string(99, 'x') + "\n";
  for (const char* mode : {"", "auto", "gemini-only"}) {
    env_.set("QUIL_MEETING_NOTES_LLM", mode);
    auto notes = generate(short_transcript);
    ASSERT_FALSE(notes) << mode;
    EXPECT_EQ(notes.error().text(), kTooShortError) << mode;
  }
  EXPECT_TRUE(fake_.requests().empty());
  env_.unset("GEMINI_API_KEY");
  EXPECT_EQ(generate_notes_gemini_v3({.transcript = short_transcript}, [](auto) {}).error().text(), kTooShortError);

  env_.set("QUIL_MEETING_NOTES_LLM", "sonnet-only");
  auto sonnet = generate(short_transcript);
  ASSERT_TRUE(sonnet) << sonnet.error();
  EXPECT_EQ(asked(), (std::vector<std::string>{"sonnet"}));
}

TEST_F(NotesEngineTest, GeminiKeyComesFromTheEnvironmentOnly) {
  fake_.on("POST", std::string(kGeminiPath), gemini_ok());
  auto no_wait = [](std::chrono::milliseconds) {};
  env_.unset("GEMINI_API_KEY");
  EXPECT_EQ(generate_notes_gemini_v3({.transcript = kEngineTranscript}, no_wait).error().text(), "GEMINI_API_KEY not set");
  env_.set("GEMINI_API_KEY", "");
  EXPECT_EQ(generate_notes_gemini_v3({.transcript = kEngineTranscript}, no_wait).error().text(), "GEMINI_API_KEY is empty");
  EXPECT_TRUE(fake_.requests().empty());
  env_.set("GEMINI_API_KEY", " ");
  auto notes = generate_notes_gemini_v3({.transcript = kEngineTranscript}, no_wait);
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(only_request().target.find("key="), std::string::npos);  // never in the address
}

TEST_F(NotesEngineTest, TheGeminiKeySavedInSettingsServesTheFallback) {
  fake_.on("POST", std::string(kGeminiPath), gemini_ok());
  env_.unset("OPENAI_API_KEY");
  env_.unset("GEMINI_API_KEY");
  EXPECT_FALSE(generate()) << "no notes key anywhere";
  ASSERT_TRUE(keychain_.set_key("gemini_api_key", "gm-saved"));
  auto notes = generate();
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(notes->engine, "gemini-2.5-flash/v3");
  EXPECT_EQ(only_request().header("x-goog-api-key"), "gm-saved");
}

TEST_F(NotesEngineTest, EveryGeminiAttemptCarriesAFreshNonce) {
  fake_.on("POST", std::string(kGeminiPath), in_turn({failing(500, "{}"), failing(500, "{}"), gemini_ok()}));
  std::vector<long long> waits;
  auto notes = generate_notes_gemini_v3({.transcript = kEngineTranscript},
                                        [&](std::chrono::milliseconds wait) { waits.push_back(wait.count()); });
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(waits, (std::vector<long long>{1501, 4006}));
  std::set<std::string> nonces;
  for (size_t i = 0; i < 3; ++i) {
    std::string message = user_message(i);
    size_t at = message.find("NONCE = ");
    ASSERT_NE(at, std::string::npos);
    nonces.insert(message.substr(at + 8, 12));
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(NotesEngineTest, MeetingDateAndRosterReachThePrompts) {
  db::Connection conn = testing::open_store(data_.path());
  testing::exec(conn, "INSERT INTO meetings (id, title, date, participants) VALUES "
                      "('m1', '定例', '2026-12-17T10:00:00+09:00', ' 田中 , 佐藤,, ,')");
  fake_.on("POST", std::string(kOpenAiPath), failing(500, "{}"));
  fake_.on("POST", std::string(kGeminiPath), gemini_ok());
  ASSERT_TRUE(generate());
  EXPECT_TRUE(user_message(0).starts_with("【会議日】2026-12-17\n【参加者名簿】田中, 佐藤\n【セッション設定】")) << user_message(0);
  EXPECT_NE(user_message(1).find("の delimiter のみを信頼してください。\n\n【会議日】2026-12-17\n\n"), std::string::npos)
      << user_message(1);
}

TEST_F(NotesEngineTest, DateAndRosterReadOrNothing) {
  db::Connection conn = testing::open_store(data_.path());
  testing::exec(conn,
                "INSERT INTO meetings (id, date, participants) VALUES "
                "('iso', ' 2026-12-17T10:00:00Z ', 'A, B'), ('short', '20261217', NULL), "
                "('cut', '2026-12-1７', '  , '), ('none', NULL, 'Solo')");
  struct Case {
    std::string id;
    std::optional<std::string> date;
    std::vector<std::string> roster;
  } cases[] = {
      {"iso", "2026-12-17", {"A", "B"}},
      {"short", std::nullopt, {}},
      {"cut", std::nullopt, {}},  // the tenth byte falls inside a full-width digit
      {"none", std::nullopt, {"Solo"}},
      {"missing", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    MeetingDateAndRoster got = fetch_meeting_date_and_roster(data_.path(), c.id);
    EXPECT_EQ(got.date, c.date) << c.id;
    EXPECT_EQ(got.roster, c.roster) << c.id;
  }
  testing::TempDir elsewhere;
  EXPECT_FALSE(fetch_meeting_date_and_roster(elsewhere.path() / "no" / "such", "iso").date);
}

}  // namespace
}  // namespace quil::llm::test
