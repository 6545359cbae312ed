// The follow-up e-mail: the model's instructions and request text, reading
// its answer, the template, the order the models are asked in (against
// loopback stand-ins of Gemini and Anthropic), the card that saves the
// draft in Notion, and the Gmail draft behind its build switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/store.hpp"
#include "google/service.hpp"
#include "security/key_manager.hpp"
#include "support/app_data.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/google_fake.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/notion_fake.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/slack_mail_fakes.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "db/preference_rows.hpp"
#include "integrations/notion.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "meetings/follow_up_effects.hpp"
#include "workflow/cards.hpp"
#include "workflow/followup_commands.hpp"
#include "workflow/followup_draft.hpp"
#include "workflow/gmail_switch.hpp"

namespace quil::workflow {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

meetings::MeetingNotes followup_notes(std::string_view json) {
  auto notes = meetings::read_meeting_notes(json);
  EXPECT_TRUE(notes) << notes.error().message();
  return notes ? *notes : meetings::MeetingNotes{};
}

constexpr std::string_view kFollowupNotes = R"({
  "summary": "予算と採用を確認した。",
  "decisions": [{"content": "予算案を承認する", "owner": "田中"}, {"content": "採用は二名"}],
  "action_items": [{"task": "見積書を送付する", "owner": "佐藤", "deadline": "金曜"}, {"task": "募集要項を作る"}],
  "open_questions": ["会場は未定"]
})";

std::string followup_json_reply(const std::string& body) {
  return nlohmann::json{{"subject", "[Follow-up] 週次定例 (2025-06-01)"}, {"to", {"佐藤", "[1]"}}, {"body", body}}.dump();
}

TEST(FollowupPrompts, TheInstructionsAndTheRequestTextAreFixed) {
  EXPECT_EQ(kFollowupSystemPrompt.size(), 1650u);
  EXPECT_TRUE(kFollowupSystemPrompt.starts_with("あなたは会議後の follow-up メール下書きを生成するアシスタントです。\n\n"));
  EXPECT_TRUE(kFollowupSystemPrompt.ends_with("\n- 出力は JSON のみ、 自然文の解説を一切付けない\n"));
  EXPECT_EQ(std::count(kFollowupSystemPrompt.begin(), kFollowupSystemPrompt.end(), '\n'), 28);
  EXPECT_NE(kFollowupSystemPrompt.find("\n  \"to\": [\"参加者名1\", \"参加者名2\"],\n"), std::string_view::npos);
  EXPECT_NE(kFollowupSystemPrompt.find("\n   - 署名は含めない (ユーザーが自分で追加する)\n"), std::string_view::npos);

  EXPECT_EQ(build_followup_email_user_prompt(followup_notes(kFollowupNotes), "週次定例", "2025-06-01"),
            "会議名: 週次定例\n日付: 2025-06-01\n\n# 要約\n予算と採用を確認した。\n\n"
            "# 決定事項\n- [田中] 予算案を承認する\n- [?] 採用は二名\n\n"
            "# Action Items\n- [佐藤] 見積書を送付する (期限: 金曜)\n- [?] 募集要項を作る\n\n"
            "# 未解決事項\n- 会場は未定\n\n"
            "上記の議事録から follow-up メール下書きを生成してください。");
  EXPECT_EQ(build_followup_email_user_prompt(followup_notes(R"({"summary":"短い"})"), "t", "d"),
            "会議名: t\n日付: d\n\n# 要約\n短い\n\n上記の議事録から follow-up メール下書きを生成してください。");
}

TEST(FollowupPrompts, TheAnswerIsReadStrictlyAndCitationTagsAreDropped) {
  const struct {
    const char* answer;
    std::string error;  // empty: read
    std::vector<std::string> to;
  } cases[] = {
      {R"({"subject":" 件名 ","body":" 本文 ","to":"佐藤"})", "", {}},
      {R"({"subject":"s","body":"b","to":["ご担当者様","[1]","[Source: 議事録]","  ",5,"[ご担当者]","[]"]})", "",
       {"ご担当者様", "[ご担当者]"}},
      {R"({"subject":"s","body":"b","to":["[Notes]","[reference]","[ab]","[参加者]","[citation 2]"]})", "", {"[ab]", "[参加者]"}},
      {R"({"to":[]})", "LLM output missing 'subject' field", {}},
      {R"(["s","b"])", "LLM output missing 'subject' field", {}},
      {R"({"subject":"s","body":3})", "LLM output missing 'body' field", {}},
      {R"({"subject":"  ","body":"本文"})", R"(LLM produced empty subject or body (subject="", body_len=6))", {}},
      {R"({"subject":"a\"b","body":" "})", R"(LLM produced empty subject or body (subject="a\"b", body_len=0))", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_followup_draft_json(nlohmann::json::parse(c.answer));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error();
      EXPECT_EQ(got->to, c.to) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  auto trimmed = parse_followup_draft_json(nlohmann::json::parse(cases[0].answer));
  EXPECT_EQ(trimmed->subject, "件名");
  EXPECT_EQ(trimmed->body, "本文");
}

TEST(FollowupPrompts, TheTemplateNeedsNoModel) {
  const auto full = build_template_draft(followup_notes(kFollowupNotes), "週次定例", "2025-06-01", {"佐藤", "田中"});
  EXPECT_EQ(full.subject, "[Follow-up] 週次定例 (2025-06-01)");
  EXPECT_EQ(full.to, (std::vector<std::string>{"佐藤", "田中"}));
  EXPECT_EQ(full.body,
            "お疲れ様です。本日はお打ち合わせのお時間をいただきありがとうございました。\n\n"
            "■ 決定事項\n- 予算案を承認する\n- 採用は二名\n\n"
            "■ ご対応事項 (Action Items)\n- [佐藤] 見積書を送付する (期限: 金曜)\n- [担当者] 募集要項を作る\n\n"
            "ご認識相違がございましたら本メールへのご返信でお知らせください。");
  const auto bare = build_template_draft(followup_notes(R"({"summary":"s"})"), "t", "d", {});
  EXPECT_EQ(bare.to, std::vector<std::string>{"参加者の皆様"});
  EXPECT_EQ(bare.body,
            "お疲れ様です。本日はお打ち合わせのお時間をいただきありがとうございました。\n\n"
            "ご認識相違がございましたら本メールへのご返信でお知らせください。");
}

// Gemini and Anthropic on loopback, configured through the environment as
// a user's machine would have them.
class FollowupModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LLM_BACKEND", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "SONNET_MODEL_ID",
                             "FALLBACK_LLM_PROVIDER", "QUIL_FOLLOWUP_LLM"}) {
      env_.unset(name);
    }
    env_.set("HOME", home_.path().string());
    env_.set("QUIL_GEMINI_BASE_URL", gemini_.url());
    env_.set("QUIL_ANTHROPIC_BASE_URL", anthropic_.url());
  }
  void gemini_answers(FakeResponse answer) {
    env_.set("GEMINI_API_KEY", "gemini-test-key");
    gemini_.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", std::move(answer));
  }
  void anthropic_answers(FakeResponse answer) {
    env_.set("ANTHROPIC_API_KEY", "sk-ant-test");
    anthropic_.on("POST", "/v1/messages", std::move(answer));
  }
  FollowupEmailDraft draft() {
    return generate_followup_draft(followup_notes(kFollowupNotes), "週次定例", "2025-06-01", {"佐藤"},
                                   followup_models(nullptr));
  }

  quil::testing::TempDir home_;
  quil::testing::ScopedEnv env_;
  FakeHttpServer gemini_;
  FakeHttpServer anthropic_;
};

TEST_F(FollowupModelsTest, GeminiFirstItsFencedAnswerReadAndItsBodyCut) {
  quil::testing::LogCapture logs("quil::workflow::followup");
  const std::string body(650, 'g');
  gemini_answers({.body = quil::testing::gemini_reply(
                      nlohmann::json::array({{{"text", "```json\n" + followup_json_reply(body) + "\n```"}}}))});
  anthropic_answers({.body = quil::testing::anthropic_text_reply(followup_json_reply("never"))});
  const auto got = draft();
  EXPECT_EQ(got.body, std::string(600, 'g'));
  EXPECT_EQ(got.to, std::vector<std::string>{"佐藤"});
  EXPECT_TRUE(logs.has("info followup: generated via gemini (600 chars)"));
  EXPECT_TRUE(anthropic_.requests().empty());
  const auto sent = nlohmann::json::parse(gemini_.requests().at(0).body);
  EXPECT_EQ(sent["generation_config"]["max_output_tokens"], 2048);
  EXPECT_EQ(sent["system_instruction"]["parts"][0]["text"], kFollowupSystemPrompt);
}

TEST_F(FollowupModelsTest, EachFailureFallsToTheNextAndTheTemplateComesLast) {
  quil::testing::LogCapture logs("quil::workflow::followup");
  const std::string long_body(650, 's');
  gemini_answers({.status = 500, .body = quil::testing::gemini_error(500, "internal")});
  anthropic_answers({.body = quil::testing::anthropic_text_reply(followup_json_reply(long_body))});
  EXPECT_EQ(draft().body, long_body);  // Anthropic's body is not cut
  EXPECT_TRUE(logs.contains("warning followup: gemini call failed ("));
  EXPECT_TRUE(logs.has("info followup: generated via sonnet fallback (650 chars)"));

  gemini_answers({.body = quil::testing::gemini_reply(nlohmann::json::array({{{"text", "no json here"}}}))});
  anthropic_answers({.body = quil::testing::anthropic_text_reply(R"({"subject":"s"})")});
  const auto fallback = draft();
  EXPECT_EQ(fallback.subject, "[Follow-up] 週次定例 (2025-06-01)");
  EXPECT_EQ(fallback.to, std::vector<std::string>{"佐藤"});
  EXPECT_TRUE(logs.contains("warning followup: gemini output not json ("));
  EXPECT_TRUE(logs.has("warning followup: all LLM paths failed, using template fallback"));

  // Sonnet in any case asks Anthropic alone.
  env_.set("QUIL_FOLLOWUP_LLM", "SONNET");
  const size_t gemini_calls = gemini_.requests().size();
  anthropic_answers({.body = quil::testing::anthropic_text_reply(followup_json_reply("本文"))});
  EXPECT_EQ(draft().body, "本文");
  EXPECT_TRUE(logs.has("info followup: generated via sonnet (2 chars)"));
  anthropic_answers({.status = 500, .body = quil::testing::anthropic_error("overloaded")});
  EXPECT_EQ(draft().subject, "[Follow-up] 週次定例 (2025-06-01)");
  EXPECT_TRUE(logs.has("warning followup: sonnet generation failed, using template fallback"));
  EXPECT_EQ(gemini_.requests().size(), gemini_calls);
}

TEST_F(FollowupModelsTest, WithoutAnyModelTheTemplateIsTheDraft) {
  const auto got = draft();
  EXPECT_EQ(got.subject, "[Follow-up] 週次定例 (2025-06-01)");
  EXPECT_TRUE(gemini_.requests().empty());
  EXPECT_TRUE(anthropic_.requests().empty());
}

// The follow-up card: Anthropic drafts, Notion keeps the draft as a page.
class FollowupCardTest : public FollowupModelsTest {
 protected:
  void SetUp() override {
    FollowupModelsTest::SetUp();
    auto conn = quil::testing::open_store(data_.path());
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "週次定例", .date = "2025-06-01"});
    quil::testing::insert_meeting_row(conn, {.id = "bare"});
    for (const char* id : {"m1", "bare"}) {
      auto stmt = conn.prepare("INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES (?1, ?1, 't', '', ?2)");
      ASSERT_TRUE(stmt && stmt->bind_all(std::string(id), std::string(kFollowupNotes)).run());
    }
    env_.unset("NOTION_INTEGRATION_TOKEN");
    env_.set("QUIL_NOTION_BASE_URL", notion_.base_url());
    state_.emplace(std::move(conn));
  }
  void connect_notion() {
    env_.set("NOTION_INTEGRATION_TOKEN", notion_.token());
    const std::string id = notion_.add_database({{"Name", {"title"}}});
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, integrations::kNotionDatabasePreference, "\"" + id + "\""));
  }
  CommandResult run(std::string_view meeting) {
    return workflow_execute_followup_email_draft(
        *state_, meeting, [](db::Connection& c) { return integrations::NotionClient::from_keychain_or_env(c, nullptr); },
        followup_models(nullptr));
  }

  quil::testing::AppDataDir data_;
  quil::testing::NotionFake notion_;
  std::optional<db::DbState> state_;
};

TEST_F(FollowupCardTest, TheDraftIsSavedInNotionForTheUserToCheck) {
  EXPECT_EQ(run("m1").error().message(), "Notion が未連携です。 Settings → Notion で接続してください。");
  connect_notion();
  EXPECT_EQ(run("m1").error().message(), "Anthropic API キーが未設定です。 環境変数 / Keychain を確認してください。");
  anthropic_answers({.body = quil::testing::anthropic_text_reply(R"({"subject":"件名","to":["佐藤"]})")});
  EXPECT_EQ(run("m1").error().message(), "LLM output missing 'body' field");
  EXPECT_TRUE(notion_.pages().empty());
  anthropic_answers({.status = 401, .body = quil::testing::anthropic_error("invalid x-api-key")});
  EXPECT_TRUE(run("m1").error().message().starts_with("Sonnet メール生成失敗: ")) << run("m1").error().message();

  const std::string body = "お疲れ様です。\n予算案を承認しました。";
  anthropic_answers({.body = quil::testing::anthropic_text_reply(followup_json_reply(body))});
  auto saved = run("m1");
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(notion_.pages().size(), 1u);
  std::string page_id = notion_.pages()[0].id;
  std::erase(page_id, '-');
  EXPECT_EQ(*saved, "メール下書きを Notion に保存 (" + std::to_string(util::utf8_length(body)) +
                        " 文字 / https://www.notion.so/" + page_id + ")");
  EXPECT_EQ(notion_.pages()[0].properties["Name"]["title"][0]["text"]["content"],
            "[下書き] 週次定例 Follow-up メール (2025-06-01)");
  const auto sent = nlohmann::json::parse(anthropic_.requests().back().body);
  EXPECT_EQ(sent["system"], kFollowupSystemPrompt);
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("会議名: 週次定例\n日付: 2025-06-01\n"));

  // A meeting without title or date: 会議, today.
  ASSERT_TRUE(run("bare"));
  EXPECT_EQ(notion_.pages()[1].properties["Name"]["title"][0]["text"]["content"],
            "[下書き] 会議 Follow-up メール (" + integrations::local_today() + ")");
  EXPECT_EQ(run("none").error().message(), "No AI notes for this meeting");
}

// The draft is made once per notes generation whoever starts it: two
// windows approving at once save one page, a second click is refused, the
// card list says so and leaves it unticked, and notes made anew may be
// drafted anew.
TEST_F(FollowupCardTest, OneDraftPerNotesGenerationWhoeverStartsIt) {
  connect_notion();
  anthropic_answers({.body = quil::testing::anthropic_text_reply(followup_json_reply("本文"))});
  std::vector<CommandResult> results(2);
  {
    std::vector<std::jthread> windows;
    for (auto& r : results) windows.emplace_back([&r, this] { r = run("m1"); });
  }
  int saved = 0;
  for (const auto& r : results) {
    if (r) {
      ++saved;
    } else {
      EXPECT_TRUE(r.error().kind == ErrorKind::Conflict || r.error().kind == ErrorKind::Busy) << r.error().message();
    }
  }
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(notion_.pages().size(), 1u);
  auto again = run("m1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(again.error().message(), "この議事録からすでに送信済みのため、もう一度は送りませんでした。");
  EXPECT_EQ(notion_.pages().size(), 1u);
  auto cards = build_cards(*state_, "m1", {});
  ASSERT_TRUE(cards) << cards.error().message();
  auto mail = std::find_if(cards->begin(), cards->end(), [](const WorkflowCard& c) { return c.kind == CardKind::FollowupEmailDraft; });
  ASSERT_NE(mail, cards->end());
  EXPECT_EQ(mail->sent, "この議事録から送信済み");
  EXPECT_FALSE(mail->default_checked);

  {
    auto held = state_->lock();
    ASSERT_TRUE(meetings::begin_notes_generation(**held, "m1"));
  }
  ASSERT_TRUE(run("m1"));
  EXPECT_EQ(notion_.pages().size(), 2u);
}

// The Gmail draft, as a build with the switch on runs it.
class GmailFollowupTest : public FollowupCardTest {
 protected:
  void SetUp() override {
    FollowupCardTest::SetUp();
    env_.set("QUIL_GOOGLE_API_BASE_URL", gmail_.base_url());
    env_.unset("GOOGLE_CLIENT_ID");
    env_.unset("GOOGLE_CLIENT_SECRET");
    ASSERT_TRUE(keys().set_key(google::kClientIdKey, "client-1.apps.googleusercontent.com"));
    ASSERT_TRUE(keys().set_key(google::kClientSecretKey, "client-secret"));
    google_.add_account("first@example.com", "", {});
    google_.add_account("second@example.com", "", {});
    auto client = google::GoogleCalendarClient::load(keys(), google_.services());
    const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    client.upsert_account({.email = "first@example.com", .access_token = "old", .refresh_token = "revoked",
                           .token_expiry = 0, .gmail_enabled = true});
    client.upsert_account({.email = "off@example.com", .access_token = "ya29.gmail-test", .refresh_token = "r",
                           .token_expiry = later, .gmail_enabled = false});
    client.upsert_account({.email = "second@example.com", .access_token = "ya29.gmail-test", .refresh_token = "r2",
                           .token_expiry = later, .gmail_enabled = true});
    calendar_.emplace(std::move(client));
    auto held = state_->lock();
    quil::testing::exec(**held, "UPDATE meetings SET participants = '佐藤, sato@example.com', "
                                "attendee_emails = 'Tanaka@Example.com, sato@example.com' WHERE id = 'm1'");
  }
  security::KeyManager keys() const { return security::KeyManager(store_, cache_); }
  CommandResult gmail_run() {
    const GmailDraftServices services{.calendar = &*calendar_, .models = followup_models(nullptr),
                                      .open = [dir = data_.path()] { return app::open_store(dir); }};
    return create_gmail_followup_draft(*state_, services, "m1");
  }

  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
  quil::testing::GoogleFake google_;
  quil::testing::GmailDraftsFake gmail_;
  std::optional<google::GoogleCalendarState> calendar_;
};

TEST_F(GmailFollowupTest, TheDefaultBuildLeavesTheGmailDraftOut) { EXPECT_FALSE(gmail_draft_built()); }

TEST_F(GmailFollowupTest, TheFirstAccountWithAWorkingTokenSendsAndARefusalTurnsItsGmailOff) {
  quil::testing::LogCapture logs("quil::workflow::followup");
  auto made = gmail_run();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->get<std::string>().starts_with("Gmail 下書きを作成しました (")) << made->dump();
  EXPECT_TRUE(logs.contains("warning gmail token refresh failed for first@example.com (skipped): "));
  EXPECT_TRUE(logs.has("info followup: gmail draft created for meeting=m1 sender=second@example.com draft_id=r-1"));
  ASSERT_EQ(gmail_.messages().size(), 1u);
  // To the attendees' addresses, each once; the template's subject (no model).
  EXPECT_TRUE(gmail_.messages()[0].starts_with("To: Tanaka@Example.com, sato@example.com\r\n")) << gmail_.messages()[0];
  const std::string stamp = quil::testing::scalar(**state_->lock(), "SELECT followup_draft_at FROM meetings WHERE id = 'm1'");
  EXPECT_TRUE(util::parse_rfc3339(stamp).has_value()) << stamp;

  gmail_.refuse_scope();
  auto refused = gmail_run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Gmail 権限が不足しています。設定 → Gmail 連携を再度有効化してください。("))
      << refused.error().message();
  for (const auto& a : (*calendar_->lock())->accounts()) {
    EXPECT_EQ(a.gmail_enabled, a.email == "first@example.com") << a.email;
  }
  EXPECT_EQ(gmail_run().error().message(), kGmailNoAccount);
}

}  // namespace
}  // namespace quil::workflow
