// A meeting whose follow-up steps already posted its action items to a
// loopback Notion and its notes to a loopback Slack: the card dialog's list
// says so and leaves those cards unticked, and approving every card adds
// nothing twice (each effect once per notes generation, whoever starts it).
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "db/preference_rows.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_follow_ups.hpp"
#include "integrations/slack.hpp"
#include "integrations/slack_follow_ups.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/app_data.hpp"
#include "support/follow_up_lane.hpp"
#include "support/meeting_rows.hpp"
#include "support/notion_fake.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/slack_mail_fakes.hpp"
#include "support/temp_dir.hpp"
#include "workflow/card_runs.hpp"
#include "workflow/cards.hpp"

namespace quil::workflow {
namespace {

class CardEffectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"SLACK_WEBHOOK_URL", "SUPABASE_URL", "SUPABASE_ANON_KEY"}) env_.unset(name);
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", slack_.host_port());
    env_.set("NOTION_INTEGRATION_TOKEN", "secret_notion_test_token");
    env_.set("QUIL_NOTION_BASE_URL", notion_.base_url());
    // The user's clock: nine hours ahead of UTC.
    env_.set("TZ", "JST-9");
    tzset();
    app_ = std::make_unique<shell::App>();
    app_->paths().app_data = data_.path();
    app_->manage_new<security::KeyManagerState>(secrets_, std::make_shared<security::SecretCache>());
    app_->manage_new<auth::AuthClientState>("http://127.0.0.1:9", "anon");
    app_->manage_new<auth::AuthState>();
    keys_ = **app_->try_state<security::KeyManagerState>()->lock();
    ASSERT_TRUE(keys_->set_key(integrations::kSlackWebhookSecret, slack_.hook_url()));
    integrations::install_slack_and_mail(*app_, open());
    integrations::install_notion_follow_ups(*app_, maker(), open());
    lane_.emplace(*app_, open());

    auto conn = quil::testing::open_store(data_.path());
    ASSERT_TRUE(action_items::create_action_items_table(conn).has_value());
    ASSERT_TRUE(db::upsert_row(conn, integrations::kNotionAutoPostPreference, "true").has_value());
    const std::string database = notion_.add_database({{"Name", {"title"}}, {"Date", {"date"}}});
    ASSERT_TRUE(db::upsert_row(conn, integrations::kNotionDatabasePreference, "\"" + database + "\"").has_value());
    quil::testing::insert_meeting_row(
        conn, {.id = "m1", .status = "processing", .title = "週次定例", .date = "2026-12-29T05:05:00.123456789+00:00"});
    state_.emplace(std::move(conn));
  }
  void TearDown() override {
    env_.unset("TZ");
    tzset();
  }

  std::function<db::Result<db::Connection>()> open() {
    return [dir = data_.path()] { return app::open_store(dir); };
  }
  integrations::NotionClientMaker maker() {
    return [](db::Connection& conn) { return integrations::NotionClient::from_keychain_or_env(conn, nullptr); };
  }
  NotionCardServices services() { return {.open = open(), .make_client = maker()}; }
  integrations::SlackClient slack_client() { return integrations::SlackClient::from_keychain_or_env(&*keys_); }

  // Notes generated and the meeting made ready: the follow-ups run at once.
  void finish_with_notes() {
    auto held = state_->lock();
    meetings::MeetingNotes notes{.summary = "予算と採用を確認した。"};
    notes.decisions = {{.content = "予算案を承認する"}, {.content = "採用は二名"}};
    notes.action_items = {{.owner = "佐藤", .task = "見積書を送る"}, {.task = "会場を押さえる"}, {.task = "資料を直す"}};
    ASSERT_TRUE(meetings::store_notes(**held, "m1", notes, "t"));
    ASSERT_TRUE(meetings::update_meeting_status(**held, "m1", "ready", std::nullopt, std::nullopt));
  }
  // The Notion rows by title (the follow-ups' meeting page among them).
  size_t rows_titled(const std::string& title) {
    size_t n = 0;
    for (const auto& p : notion_.pages()) {
      const auto& t = p.properties["Name"]["title"];
      n += !t.empty() && t[0]["text"]["content"] == title ? 1 : 0;
    }
    return n;
  }
  std::vector<WorkflowCard> cards() {
    auto got = build_cards(*state_, "m1", {.slack_configured = true});
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::vector<WorkflowCard>{});
  }
  const WorkflowCard* card(const std::vector<WorkflowCard>& all, CardKind kind) {
    for (const auto& c : all) {
      if (c.kind == kind) return &c;
    }
    return nullptr;
  }

  quil::testing::SlackWebhookFake slack_;
  quil::testing::NotionFake notion_;
  quil::testing::TempDir home_;
  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> secrets_ = std::make_shared<pal::FakeSecretStore>();
  std::unique_ptr<shell::App> app_;
  std::optional<security::KeyManager> keys_;
  std::optional<quil::testing::TestFollowUpLane> lane_;
  std::optional<db::DbState> state_;
};

TEST_F(CardEffectsTest, AfterTheFollowUpsEveryCardApprovedAddsNothingTwice) {
  finish_with_notes();
  // The follow-ups: three rows and one Slack post, in the user's local time.
  for (const char* task : {"見積書を送る", "会場を押さえる", "資料を直す"}) EXPECT_EQ(rows_titled(task), 1u) << task;
  ASSERT_EQ(slack_.texts().size(), 1u);
  EXPECT_TRUE(slack_.texts()[0].starts_with("📝 *週次定例*  _2026年12月29日 14:05_\n")) << slack_.texts()[0];

  const auto listed = cards();
  struct Expect {
    CardKind kind;
    std::optional<std::string> sent;
    bool ticked;
  };
  for (const Expect& e : {Expect{CardKind::ActionItems, "フォローアップで送信済み", false},
                          Expect{CardKind::SlackShare, "フォローアップで送信済み", false},
                          Expect{CardKind::DecisionLog, std::nullopt, true}}) {
    const WorkflowCard* c = card(listed, e.kind);
    ASSERT_NE(c, nullptr) << to_string(e.kind);
    EXPECT_EQ(c->sent, e.sent) << to_string(e.kind);
    EXPECT_EQ(c->default_checked, e.ticked) << to_string(e.kind);
  }

  // Approving every card: what the follow-ups sent is refused, the rest goes.
  auto items = workflow_execute_action_items(services(), "m1");
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(items.error().message(), "フォローアップで送信済みのため、もう一度は送りませんでした。");
  auto shared = workflow_execute_slack_share(open(), slack_client(), "m1");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind, ErrorKind::Conflict);
  auto decisions = workflow_execute_decisions_to_db(services(), "m1");
  ASSERT_TRUE(decisions) << decisions.error().message();
  EXPECT_EQ(*decisions, "決定事項 2 件を Notion のデータベースに投稿しました");
  // A second click (or a second window) on the card that ran is refused too.
  auto again = workflow_execute_decisions_to_db(services(), "m1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(again.error().message(), "この議事録からすでに送信済みのため、もう一度は送りませんでした。");

  for (const char* title : {"見積書を送る", "会場を押さえる", "資料を直す", "予算案を承認する", "採用は二名"}) {
    EXPECT_EQ(rows_titled(title), 1u) << title;
  }
  EXPECT_EQ(slack_.texts().size(), 1u);
  EXPECT_EQ(card(cards(), CardKind::DecisionLog)->sent, "この議事録から送信済み");

  // Notes generated anew (within the same second): the follow-ups send them
  // once more, and so may the cards.
  finish_with_notes();
  EXPECT_EQ(rows_titled("見積書を送る"), 2u);
  EXPECT_EQ(slack_.texts().size(), 2u);
  EXPECT_EQ(card(cards(), CardKind::DecisionLog)->sent, std::nullopt);
  ASSERT_TRUE(workflow_execute_decisions_to_db(services(), "m1"));
  EXPECT_EQ(rows_titled("予算案を承認する"), 2u);
}

// Two windows approve at once: one posts, the other is refused; a post that
// created nothing leaves the card free to run again.
TEST_F(CardEffectsTest, TwoWindowsPostOnceAndAFailedPostMayBeTriedAgain) {
  {
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, integrations::kNotionAutoPostPreference, "false").has_value());
  }
  finish_with_notes();
  ASSERT_EQ(rows_titled("見積書を送る"), 0u);

  // Notion not connected: the run fails and nothing goes.
  env_.unset("NOTION_INTEGRATION_TOKEN");
  auto refused = workflow_execute_action_items(services(), "m1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotConfigured);
  env_.set("NOTION_INTEGRATION_TOKEN", "secret_notion_test_token");
  EXPECT_EQ(rows_titled("見積書を送る"), 0u);
  EXPECT_EQ(card(cards(), CardKind::ActionItems)->sent, std::nullopt);

  std::vector<CommandResult> results(2);
  {
    std::vector<std::jthread> windows;
    for (auto& r : results) windows.emplace_back([&r, this] { r = workflow_execute_action_items(services(), "m1"); });
  }
  int posted = 0;
  for (const auto& r : results) {
    if (r) {
      ++posted;
      EXPECT_EQ(*r, "アクションアイテム 3 件を Notion のデータベースに投稿しました");
    } else {
      EXPECT_TRUE(r.error().kind == ErrorKind::Conflict || r.error().kind == ErrorKind::Busy) << r.error().message();
    }
  }
  EXPECT_EQ(posted, 1);
  for (const char* task : {"見積書を送る", "会場を押さえる", "資料を直す"}) EXPECT_EQ(rows_titled(task), 1u) << task;
}

}  // namespace
}  // namespace quil::workflow
