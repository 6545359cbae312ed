// The language-model polish, its prompts, the balance refinement and the
// voice-ask request, against loopback fakes of Gemini, Anthropic and Groq.
#include "type_mode/polish.hpp"

#include <gtest/gtest.h>

#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/recorded_events.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "type_mode/polish_prompts.hpp"
#include "type_mode/voice_ask.hpp"

namespace quil::type_mode {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

constexpr const char* kGeminiPath = "/v1beta/models/gemini-2.5-flash:generateContent";
constexpr const char* kSaid = "えーと明日の会議は十時からです";

size_t line_count(std::string_view s) { return static_cast<size_t>(std::ranges::count(s, '\n')) + 1; }

TEST(PolishPrompts, TheFixedTextsHaveTheirLinesAndTheDefaultPromptEndsWithTheMarkdownOffLine) {
  EXPECT_EQ(line_count(kFormatSystemPrompt), 56u);
  EXPECT_EQ(line_count(kLegacyFormatPrompt), 13u);
  EXPECT_TRUE(kLlamaFormatPrompt.ends_with("買わないと。\n"));
  EXPECT_EQ(kVoiceAskSystemPrompt.size(), 734u);
  EXPECT_NE(kFormatSystemPrompt.find("- 「改行」→ 改行（\\n）"), std::string_view::npos) << "a backslash and n";

  const std::string prompt = polish_system_prompt({});
  EXPECT_EQ(prompt, std::string(kFormatSystemPrompt) +
                        "\n\n## 出力スタイル（動的設定）\n- フォーマルにしすぎない（話者の文体を保つ）\n"
                        "- Markdown記法（**太字**、# 見出し等）は使わない。プレーンテキストで出力する");
  EXPECT_TRUE(polish_system_prompt({.legacy = true}).starts_with(kLegacyFormatPrompt));
}

TEST(PolishPrompts, ApplicationLanguageAndScreenshotAreAddedInTheirPlaces) {
  PromptChoices choices{.style = "keigo", .markdown = true, .app = "Slack",
                        .language_rule = "\n\n## 出力言語", .screenshot = true};
  const std::string block = polish_dynamic_block(choices);
  EXPECT_EQ(block.substr(0, block.find('\n')), "- です・ます調の丁寧語に変換する（ビジネスメール向け）");
  EXPECT_NE(block.find("見出しは**太字**で強調してよい\n\nユーザーが現在使用中のアプリ: Slack\n"), std::string::npos);
  EXPECT_TRUE(block.ends_with("- その他 → 文脈から適切に判断\n\n## 出力言語"));
  EXPECT_TRUE(polish_system_prompt(choices).ends_with(
      "\n\n画面のスクリーンショットが添付されている場合、画面に表示されている内容をコンテキストとして活用し、固有名詞・専門"
      "用語・数字の精度を上げる。"));
  EXPECT_TRUE(polish_user_message("x", true).starts_with("以下の音声認識テキストを、画面のコンテキストを参考に整形してください:\n\n"));
  EXPECT_EQ(polish_user_message("x", false), "以下の音声認識テキストを整形してください:\n\nx");
  const std::string groq = groq_system_prompt(choices);
  EXPECT_NE(groq.find("買わないと。\n\n\n## 動的設定\n- です・ます調"), std::string::npos);
  EXPECT_EQ(groq.find("スクリーンショット"), std::string::npos);
}

class PolishServiceTest : public ::testing::Test {
 protected:
  PolishServiceTest() {
    env_.set("QUIL_GEMINI_BASE_URL", fake_.url());
    env_.set("QUIL_ANTHROPIC_BASE_URL", fake_.url());
    env_.set("QUIL_GROQ_BASE_URL", fake_.url());
    env_.set("GEMINI_API_KEY", "gm-key");
    env_.set("ANTHROPIC_API_KEY", "an-key");
    env_.set("GROQ_API_KEY", "gq-key");
    env_.unset("QUIL_TYPE_MODE_LLM");
    env_.unset("QUIL_TYPE_MODE_PROMPT");
    fake_.on("POST", kGeminiPath,
             FakeResponse{.body = quil::testing::gemini_reply(nlohmann::json::array({{{"text", " 明日の会議は10時からです。\n"}}}))});
    fake_.on("POST", "/v1/messages", FakeResponse{.body = quil::testing::anthropic_text_reply("Claudeの整形。")});
    fake_.on("POST", "/openai/v1/chat/completions", FakeResponse{.body = quil::testing::openai_reply("Llamaの整形。")});
  }
  std::expected<std::string, std::string> polish(std::string_view text) {
    return llm_format_text(text, PolishServices{.settings = &settings_, .front = &front_});
  }

  quil::testing::ScopedEnv env_;
  FakeHttpServer fake_;
  VoiceTypingSettings settings_;
  FrontAppRecord front_;
};

TEST_F(PolishServiceTest, GeminiGetsTheKeyInAHeaderThePromptAndNoThinkingAndItsReplyComesBackTrimmed) {
  front_.set("Slack");
  ASSERT_EQ(polish(kSaid), "明日の会議は10時からです。");
  ASSERT_EQ(fake_.requests().size(), 1u);
  const auto request = fake_.requests()[0];
  EXPECT_EQ(request.header("x-goog-api-key"), "gm-key");
  EXPECT_EQ(request.target, kGeminiPath) << "no key in the address";
  auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["generationConfig"], (nlohmann::json{{"maxOutputTokens", 4096}, {"thinkingConfig", {{"thinkingBudget", 0}}}}));
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], polish_user_message(kSaid, false));
  const std::string system = body["systemInstruction"]["parts"][0]["text"];
  EXPECT_NE(system.find("ユーザーが現在使用中のアプリ: Slack"), std::string::npos);
}

TEST_F(PolishServiceTest, OnlyTheExactProviderNamesLeaveGemini) {
  struct Case {
    const char* value;
    const char* path;
    const char* reply;
  } cases[] = {{"haiku", kGeminiPath, "明日の会議は10時からです。"},
               {"Haiku-4-5", kGeminiPath, "明日の会議は10時からです。"},
               {"haiku-4-5", "/v1/messages", "Claudeの整形。"},
               {"groq-llama-70b", "/openai/v1/chat/completions", "Llamaの整形。"}};
  for (const auto& c : cases) {
    env_.set("QUIL_TYPE_MODE_LLM", c.value);
    const size_t before = fake_.requests().size();
    EXPECT_EQ(polish(kSaid), c.reply) << c.value;
    ASSERT_EQ(fake_.requests().size(), before + 1) << c.value;
    EXPECT_EQ(fake_.requests().back().path, c.path) << c.value;
  }
  EXPECT_EQ(fake_.requests()[2].header("x-api-key"), "an-key");
  EXPECT_EQ(fake_.requests()[3].header("Authorization"), "Bearer gq-key");
}

TEST_F(PolishServiceTest, ShortOrNoiseIsSkippedARefusalGivesTheInputAndFailuresAreNamed) {
  EXPECT_EQ(polish("はい"), "");
  EXPECT_EQ(polish("(silence)"), "");
  EXPECT_TRUE(fake_.requests().empty());

  fake_.on("POST", kGeminiPath,
           FakeResponse{.body = quil::testing::gemini_reply(nlohmann::json::array({{{"text", "申し訳ありませんが"}}}))});
  EXPECT_EQ(polish(kSaid), kSaid);

  fake_.on("POST", kGeminiPath, FakeResponse{.status = 429, .body = "slow down"});
  EXPECT_EQ(polish(kSaid).error(), "Gemini API error 429 Too Many Requests: slow down");
  env_.set("GEMINI_API_KEY", "");
  EXPECT_EQ(polish(kSaid).error(), "GEMINI_API_KEY is empty");
  env_.unset("GEMINI_API_KEY");
  EXPECT_EQ(polish(kSaid).error(), "GEMINI_API_KEY not set");
  env_.set("QUIL_TYPE_MODE_LLM", "haiku-4-5");
  env_.set("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(polish(kSaid).error(), "ANTHROPIC_API_KEY is empty");
  env_.set("QUIL_TYPE_MODE_LLM", "groq-llama-70b");
  env_.set("GROQ_API_KEY", "");
  EXPECT_EQ(polish(kSaid).error(), "GROQ_API_KEY not set");
}

TEST(BalanceRefinement, AnnouncesOnlyARealDifferenceWithTheCorrectionsNotLearnt) {
  quil::testing::TempDir dir;
  db::DbState db{quil::testing::open_store(dir.path())};
  quil::testing::RecordedEvents events;
  std::expected<std::string, std::string> answer = std::string();
  RefinementServices services{.polish = [&](std::string_view) { return answer; }, .db = &db, .events = &events};
  const std::string local = "明日はくらうどで作業します。";

  run_balance_refinement(services, local);  // the model had nothing to say
  answer = local;
  run_balance_refinement(services, local);  // nothing changed
  answer = std::unexpected(std::string("GEMINI_API_KEY not set"));
  run_balance_refinement(services, local);
  EXPECT_TRUE(events.events().empty());

  // The corrections are single characters: offered every time, and never
  // learnt however often they come (a one-character reading would rewrite
  // that character everywhere).
  answer = std::string("明日はクラウドで作業します。");
  for (int i = 0; i < 3; ++i) run_balance_refinement(services, local);
  auto seen = events.events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            R"(voice-typing://refined {"llm_text":"明日はクラウドで作業します。","local_text":"明日はくらうどで作業します。","suggestions":[["く","ク"],["ら","ラ"],["う","ウ"],["ど","ド"]]})");
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_EQ(quil::testing::scalar(**db.lock(), "SELECT COUNT(*) FROM dictionary WHERE source = 'auto-correction'"), "0");
}

// Keys saved in 設定 live in the secret store (its 0600 file on a machine
// without a system store); with none in the environment, every provider of
// the polish and voice-ask still reach their service with the saved key.
TEST_F(PolishServiceTest, KeysSavedInSettingsReachEveryProvider) {
  quil::testing::TempDir home;
  env_.set("HOME", home.path().string());
  for (const char* name : {"GEMINI_API_KEY", "ANTHROPIC_API_KEY", "GROQ_API_KEY"}) env_.unset(name);
  auto store = std::make_shared<pal::FakeSecretStore>();
  store->set_available(false);
  const security::KeyManager keys(store, std::make_shared<security::SecretCache>());
  ASSERT_TRUE(keys.set_key("gemini_api_key", "gm-stored"));
  ASSERT_TRUE(keys.set_key("anthropic_api_key", "an-stored"));
  ASSERT_TRUE(keys.set_key("groq_api_key", "gq-stored"));

  struct Case {
    const char* feature;
    const char* provider;  // QUIL_TYPE_MODE_LLM
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"polish with Gemini", "", "x-goog-api-key", "gm-stored"},
      {"polish with Claude", "haiku-4-5", "x-api-key", "an-stored"},
      {"polish with Llama", "groq-llama-70b", "Authorization", "Bearer gq-stored"},
      {"voice-ask", nullptr, "x-goog-api-key", "gm-stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    const size_t before = fake_.requests().size();
    if (c.provider != nullptr) {
      env_.set("QUIL_TYPE_MODE_LLM", c.provider);
      auto polished = llm_format_text(kSaid, PolishServices{.settings = &settings_, .front = &front_, .keys = &keys});
      EXPECT_TRUE(polished) << polished.error();
    } else {
      auto answer = llm_ask_transform(std::nullopt, "天気は", &keys);
      EXPECT_TRUE(answer) << answer.error();
    }
    ASSERT_EQ(fake_.requests().size(), before + 1);
    EXPECT_EQ(fake_.requests().back().header(c.header), c.value);
  }
  // Without a key anywhere the error still names the variable.
  ASSERT_TRUE(keys.delete_key("gemini_api_key"));
  env_.unset("QUIL_TYPE_MODE_LLM");
  EXPECT_EQ(llm_format_text(kSaid, PolishServices{.settings = &settings_, .front = &front_, .keys = &keys}).error(),
            "GEMINI_API_KEY not set");
}

TEST_F(PolishServiceTest, EachProviderReceivesTheWholeBodyWithTheScreenshotBeforeTheText) {
  settings_.screen_context_enabled.store(true);
  const PolishServices services{.settings = &settings_, .front = &front_,
                                .capture_screen = [] { return std::expected<std::string, std::string>("SU1HRQ=="); }};
  const std::string system = polish_system_prompt({.screenshot = true});
  const std::string message = polish_user_message(kSaid, true);
  struct Case {
    const char* provider;
    nlohmann::json body;
  };
  const Case cases[] = {
      {"",
       {{"contents",
         {{{"parts", {{{"inline_data", {{"mime_type", "image/jpeg"}, {"data", "SU1HRQ=="}}}}, {{"text", message}}}}}}},
        {"systemInstruction", {{"parts", {{{"text", system}}}}}},
        {"generationConfig", {{"maxOutputTokens", 4096}, {"thinkingConfig", {{"thinkingBudget", 0}}}}}}},
      {"haiku-4-5",
       {{"model", "claude-haiku-4-5-20251001"},
        {"max_tokens", 1024},
        {"system", system},
        {"messages",
         {{{"role", "user"},
           {"content",
            {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "SU1HRQ=="}}}},
             {{"type", "text"}, {"text", message}}}}}}}}},
  };
  for (const Case& c : cases) {
    env_.set("QUIL_TYPE_MODE_LLM", c.provider);
    const size_t before = fake_.requests().size();
    ASSERT_TRUE(llm_format_text(kSaid, services).has_value()) << c.provider;
    ASSERT_EQ(fake_.requests().size(), before + 1) << c.provider;
    EXPECT_EQ(nlohmann::json::parse(fake_.requests().back().body), c.body) << c.provider;
  }
  // Without a screenshot Claude gets the text as the whole content.
  settings_.screen_context_enabled.store(false);
  ASSERT_TRUE(polish(kSaid).has_value());
  EXPECT_EQ(nlohmann::json::parse(fake_.requests().back().body)["messages"][0]["content"], polish_user_message(kSaid, false));
  EXPECT_EQ(fake_.requests().back().header("anthropic-version"), "2023-06-01");
}

TEST_F(PolishServiceTest, VoiceAskSendsTheSelectionOrTheQuestionFormAndNeedsAnAnswer) {
  EXPECT_EQ(voice_ask_user_text(std::string("確認して"), "丁寧に"), "選択されたテキスト:\n確認して\n\n音声指示:\n丁寧に");
  EXPECT_EQ(voice_ask_user_text(std::string(" \n"), "天気は"), "音声での質問/指示:\n天気は");
  EXPECT_EQ(voice_ask_user_text(std::nullopt, "天気は"), "音声での質問/指示:\n天気は");

  ASSERT_EQ(llm_ask_transform(std::string("確認して"), "丁寧に"), "明日の会議は10時からです。");
  auto body = nlohmann::json::parse(fake_.requests().back().body);
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 2048);
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], std::string(kVoiceAskSystemPrompt));
  EXPECT_EQ(fake_.requests().back().header("x-goog-api-key"), "gm-key");
  EXPECT_EQ(body["generationConfig"]["thinkingConfig"], (nlohmann::json{{"thinkingBudget", 0}}));
  EXPECT_EQ(body["contents"], (nlohmann::json{{{"parts", {{{"text", "選択されたテキスト:\n確認して\n\n音声指示:\n丁寧に"}}}}}}));
  EXPECT_EQ(body.size(), 3u);

  fake_.on("POST", kGeminiPath,
           FakeResponse{.body = quil::testing::gemini_reply(nlohmann::json::array({{{"text", "  "}}}))});
  EXPECT_EQ(llm_ask_transform(std::nullopt, "天気は").error(), "empty response from Gemini");
  env_.set("GEMINI_API_KEY", "");
  EXPECT_EQ(llm_ask_transform(std::nullopt, "天気は").error(), "GEMINI_API_KEY is empty");
}

}  // namespace
}  // namespace quil::type_mode
