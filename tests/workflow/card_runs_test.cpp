// Running the Notion cards against a loopback Notion: rows posted and
// counted (once per notes generation), and every way a card can post nothing ending as a failure (so
// the dialog never counts it as an approval); the progress card appending
// each mapped source after its section, in rule order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/preference_rows.hpp"
#include "http/shared_clients.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/linked_documents.hpp"
#include "support/app_data.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/notion_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "workflow/card_runs.hpp"

namespace quil::workflow {
namespace {

constexpr std::string_view kRunsToken = "secret_notion_test_token";
constexpr std::string_view kRunsPage = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr std::string_view kRunsBlock = "11112222333344445555666677778888";

class CardRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = quil::testing::open_store(data_.path());
    ASSERT_TRUE(action_items::create_action_items_table(conn).has_value());
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "週次定例", .date = "2025-06-01"});
    quil::testing::exec(conn,
                        "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n1', 'm1', 't', '', "
                        "'{\"summary\":\"進捗は順調\",\"decisions\":[{\"content\":\"予算を承認\"},{\"content\":\"採用は二名\"}],"
                        "\"key_numbers\":[{\"metric\":\"売上\",\"value\":\"10\",\"context\":\"前年比\"}],"
                        "\"risks\":[\"遅延\"]}')");
    quil::testing::insert_meeting_row(conn, {.id = "quiet", .title = "雑談"});
    quil::testing::exec(conn, "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n2', 'quiet', 't', '', "
                              "'{\"summary\":\"\"}')");
    int n = 0;
    for (const char* task : {"見積を送る", "会場を押さえる", "資料を直す"}) {
      ASSERT_TRUE(action_items::insert_action_item(conn, "ai" + std::to_string(++n), "m1", "週次定例", "", task,
                                                   std::nullopt, "medium", "open", std::nullopt));
    }
    env_.set("NOTION_INTEGRATION_TOKEN", std::string(kRunsToken));
    env_.set("QUIL_NOTION_BASE_URL", fake_.base_url());
    state_.emplace(std::move(conn));
  }
  void choose_database() {
    const std::string id = fake_.add_database({{"Name", {"title"}}, {"Meeting", {"rich_text"}}});
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, integrations::kNotionDatabasePreference, "\"" + id + "\"").has_value());
  }
  NotionCardServices services() {
    return {.open = [dir = data_.path()] { return app::open_store(dir); },
            .make_client = [](db::Connection& conn) { return integrations::NotionClient::from_keychain_or_env(conn, nullptr); }};
  }

  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  quil::testing::NotionFake fake_;
  std::optional<db::DbState> state_;
};

TEST_F(CardRunsTest, TheCardsPostTheTrackedItemsAndTheDecisionsAndSayHowMany) {
  choose_database();
  auto items = workflow_execute_action_items(services(), "m1");
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(*items, "アクションアイテム 3 件を Notion のデータベースに投稿しました");
  auto decisions = workflow_execute_decisions_to_db(services(), "m1");
  ASSERT_TRUE(decisions) << decisions.error().message();
  EXPECT_EQ(*decisions, "決定事項 2 件を Notion のデータベースに投稿しました");
  std::vector<std::string> titles;
  for (const auto& p : fake_.pages()) titles.push_back(p.properties["Name"]["title"][0]["text"]["content"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"見積を送る", "会場を押さえる", "資料を直す", "予算を承認", "採用は二名"}));
  // A second run of the same notes posts nothing again.
  EXPECT_EQ(workflow_execute_decisions_to_db(services(), "m1").error().kind, ErrorKind::Conflict);
  EXPECT_EQ(fake_.pages().size(), 5u);
  // Notes generated anew, two of three rows refused: the card counts what went.
  {
    auto held = state_->lock();
    ASSERT_TRUE(meetings::begin_notes_generation(**held, "m1"));
  }
  fake_.refuse_title_containing("会場");
  EXPECT_EQ(*workflow_execute_action_items(services(), "m1"), "アクションアイテム 2 件を Notion のデータベースに投稿しました");
}

TEST_F(CardRunsTest, ACardThatPostedNothingFails) {
  quil::testing::LogCapture logs("quil::integrations::notion");
  // Not connected at all, then a token without a database.
  for (int round = 0; round < 2; ++round) {
    if (round == 0) env_.unset("NOTION_INTEGRATION_TOKEN");
    if (round == 1) env_.set("NOTION_INTEGRATION_TOKEN", std::string(kRunsToken));
    for (auto run : {workflow_execute_action_items, workflow_execute_decisions_to_db}) {
      auto got = run(services(), "m1");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kNotionNotConnected);
      EXPECT_EQ(got.error().kind, ErrorKind::NotConfigured);
    }
  }
  EXPECT_TRUE(logs.has("warning [Notion] auto-post skipped: not configured"));
  EXPECT_TRUE(fake_.server().requests().empty());

  env_.set("NOTION_INTEGRATION_TOKEN", std::string(kRunsToken));
  choose_database();
  // Notion refuses every row.
  fake_.refuse_title_containing("");
  auto refused = workflow_execute_action_items(services(), "m1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Notion refused every row: Notion API error (400 Bad Request): "))
      << refused.error().message();
  auto refused_decisions = workflow_execute_decisions_to_db(services(), "m1");
  ASSERT_FALSE(refused_decisions);
  EXPECT_TRUE(refused_decisions.error().message().starts_with("Notion refused every row: ")) << refused_decisions.error().message();
  // Nothing to post, and no notes at all.
  EXPECT_EQ(workflow_execute_action_items(services(), "quiet").error().message(), kNoActionItems);
  EXPECT_EQ(workflow_execute_decisions_to_db(services(), "quiet").error().message(), kNoDecisions);
  EXPECT_EQ(workflow_execute_decisions_to_db(services(), "none").error().message(),
            "Failed to load notes: Query returned no rows");
  EXPECT_TRUE(logs.has("info [Notion] post_decisions: no notes for meeting none"));
  EXPECT_TRUE(fake_.pages().empty());
  // A store that cannot be opened.
  NotionCardServices broken = services();
  broken.open = [] { return app::open_store("/proc/no-such-dir"); };
  EXPECT_TRUE(workflow_execute_action_items(broken, "m1").error().message().starts_with("DB init failed: "));
}

// A registered page with its sections and mapping rules, and the appends
// the progress card asks for.
class ProgressCardTest : public CardRunsTest {
 protected:
  void SetUp() override {
    CardRunsTest::SetUp();
    choose_database();
    auto held = state_->lock();
    db::Connection& conn = **held;
    page_ = *meetings::insert_target_doc(conn, {.user_id = "local", .workspace_id = "w",
                                                .notion_doc_id = std::string(kRunsPage), .title = "開発ログ"});
    const std::string base = *meetings::insert_target_doc(
        conn, {.user_id = "local", .workspace_id = "w", .notion_doc_id = "db-1",
               .notion_doc_type = meetings::NotionDocType::Database, .title = "決定台帳"});
    summary_section_ = *meetings::insert_section(conn, {.target_doc_id = page_, .block_id = "block-summary", .level = 2});
    risk_section_ = *meetings::insert_section(conn, {.target_doc_id = page_, .block_id = "block-risk", .level = 2, .position = 1});
    ASSERT_TRUE(meetings::upsert_rule(conn, page_, "summary", meetings::MappingDest::section(summary_section_)));
    ASSERT_TRUE(meetings::upsert_rule(conn, page_, "decision", meetings::MappingDest::database(base)));
    ASSERT_TRUE(meetings::upsert_rule(conn, page_, "plan", meetings::MappingDest::database(base)));  // no open questions
    ASSERT_TRUE(meetings::upsert_rule(conn, page_, "issue", meetings::MappingDest::section(risk_section_)));
  }
  NotionCardServices recording(std::optional<size_t> fail_at = std::nullopt) {
    NotionCardServices s = services();
    s.append = [this, fail_at](const integrations::NotionClient& client, const meetings::TargetDoc& doc,
                               const meetings::DocSection& section,
                               const std::vector<std::string>& lines) -> std::expected<size_t, CommandError> {
      std::lock_guard lock(mutex_);
      EXPECT_TRUE(client.configured());
      if (fail_at && appends_.size() == *fail_at) {
        return std::unexpected(CommandError{ErrorKind::ServiceDown, "append_after_block failed: 500"});
      }
      appends_.push_back(doc.notion_doc_id + " " + section.block_id + " " + lines.front());
      return lines.size();
    };
    return s;
  }

  std::string page_, summary_section_, risk_section_;
  std::mutex mutex_;
  std::vector<std::string> appends_;
};

TEST_F(ProgressCardTest, EachMappedSourceGoesAfterItsSectionInRuleOrder) {
  auto got = workflow_execute_monthly_update(*state_, recording(), "m1", page_, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "2 件を Notion のページに追記しました（データベース宛ての 1 件は送っていません）");
  EXPECT_EQ(appends_, (std::vector<std::string>{std::string(kRunsPage) + " block-summary 進捗は順調",
                                                std::string(kRunsPage) + " block-risk 遅延"}));
  appends_.clear();
  EXPECT_EQ(*workflow_execute_monthly_update(*state_, recording(), "m1", page_, std::string("summary")),
            "1 件を Notion のページに追記しました");
  // Nothing appended is a failure too.
  EXPECT_EQ(workflow_execute_monthly_update(*state_, recording(), "m1", page_, std::string("")).error().message(),
            kNothingToAppend);
  EXPECT_EQ(workflow_execute_monthly_update(*state_, recording(), "m1", page_, std::string("decision")).error().message(),
            std::string(kNothingToAppend) + "（データベース宛ての 1 件は送っていません）");
  // The same notes again: refused, nothing appended.
  EXPECT_EQ(workflow_execute_monthly_update(*state_, recording(), "m1", page_, std::nullopt).error().kind,
            ErrorKind::Conflict);
  // A failing append ends the run; what went before stays.
  {
    auto held = state_->lock();
    ASSERT_TRUE(meetings::begin_notes_generation(**held, "m1"));
  }
  appends_.clear();
  auto failed = workflow_execute_monthly_update(*state_, recording(1), "m1", page_, std::nullopt);
  EXPECT_EQ(failed.error(), CommandError(ErrorKind::ServiceDown, "append_after_block failed: 500"))
      << "the append's kind is the card's";
  EXPECT_EQ(appends_.size(), 1u);
}

TEST_F(ProgressCardTest, MissingPiecesHaveTheirTexts) {
  EXPECT_EQ(workflow_execute_monthly_update(*state_, recording(), "quiet-none", page_, std::nullopt).error().message(),
            "No AI notes for this meeting");
  EXPECT_EQ(workflow_execute_monthly_update(*state_, recording(), "m1", "nope", std::nullopt).error().message(),
            "Target document not found: nope");
  env_.unset("NOTION_INTEGRATION_TOKEN");
  EXPECT_EQ(workflow_execute_monthly_update(*state_, recording(), "m1", page_, std::nullopt).error().message(),
            kNotionNotConnected);
  EXPECT_TRUE(appends_.empty());
}

TEST(SectionAppend, LinesGoAfterTheSectionBlockAndStayInOrderAcrossRequests) {
  quil::testing::FakeHttpServer notion;
  std::mutex mutex;
  std::vector<nlohmann::json> bodies;
  const std::string path = "/v1/blocks/" + std::string(kRunsPage) + "/children";
  notion.on("PATCH", path, [&](const quil::testing::FakeRequest& r) {
    std::lock_guard lock(mutex);
    auto body = nlohmann::json::parse(r.body);
    nlohmann::json results = nlohmann::json::array();
    for (size_t i = 0; i < body["children"].size(); ++i) {
      // Notion names blocks by 32-hex ids; the next run goes after the last.
      results.push_back({{"object", "block"}, {"id", fmt::format("{:032x}", bodies.size() * 1000 + i)}});
    }
    bodies.push_back(std::move(body));
    return quil::testing::FakeResponse{.body = nlohmann::json{{"object", "list"}, {"results", results}}.dump()};
  });
  integrations::NotionTransport transport;
  transport.base_url = notion.url() + "/v1";
  transport.http = http::client(integrations::kNotionTimeoutSecs);
  transport.sleep = [](std::chrono::milliseconds) {};
  const auto client = integrations::NotionClient::from_token(std::string(kRunsToken), transport);
  meetings::TargetDoc doc{.id = "d", .notion_doc_id = std::string(kRunsPage)};
  meetings::DocSection section{.id = "s", .block_id = std::string(kRunsBlock)};
  std::vector<std::string> lines;
  for (int i = 0; i < 150; ++i) lines.push_back("行 " + std::to_string(i));
  auto added = append_after_section(client, doc, section, lines);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 150u);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["after"], kRunsBlock);
  EXPECT_EQ(bodies[0]["children"].size(), 100u);
  EXPECT_EQ(bodies[0]["children"][0]["bulleted_list_item"]["rich_text"][0]["text"]["content"], "行 0");
  EXPECT_EQ(bodies[1]["after"], fmt::format("{:032x}", 99));
  EXPECT_EQ(bodies[1]["children"].size(), 50u);
  EXPECT_EQ(*append_after_section(client, doc, section, {}), 0u);
  EXPECT_EQ(bodies.size(), 2u);
  // Registry ids that are not Notion's own never reach an address.
  meetings::DocSection odd{.id = "s", .block_id = "../../pages"};
  EXPECT_EQ(append_after_section(client, doc, odd, lines).error().text(), "append_after_block failed: not a Notion block id: ../../pages");
  EXPECT_EQ(bodies.size(), 2u);
}

TEST(SectionAppend, AHeadingInsideAToggleIsAppendedToThroughTheToggle) {
  constexpr std::string_view kToggle = "99998888777766665555444433332222";
  quil::testing::FakeHttpServer notion;
  std::mutex mutex;
  std::vector<std::string> paths;
  for (std::string_view parent : {kRunsPage, kToggle}) {
    notion.on("PATCH", "/v1/blocks/" + std::string(parent) + "/children", [&](const quil::testing::FakeRequest& r) {
      std::lock_guard lock(mutex);
      paths.push_back(r.path);
      return quil::testing::FakeResponse{
          .body = nlohmann::json{{"object", "list"}, {"results", {{{"object", "block"}, {"id", fmt::format("{:032x}", 1)}}}}}.dump()};
    });
  }
  integrations::NotionTransport transport;
  transport.base_url = notion.url() + "/v1";
  transport.http = http::client(integrations::kNotionTimeoutSecs);
  transport.sleep = [](std::chrono::milliseconds) {};
  const auto client = integrations::NotionClient::from_token(std::string(kRunsToken), transport);
  meetings::TargetDoc doc{.id = "d", .notion_doc_id = std::string(kRunsPage)};
  meetings::DocSection nested{.id = "s", .block_id = std::string(kRunsBlock), .parent_block_id = std::string(kToggle)};
  ASSERT_EQ(append_after_section(client, doc, nested, {"進捗"}).value_or(0), 1u);
  meetings::DocSection odd_parent = nested;
  odd_parent.parent_block_id = "../users";
  EXPECT_EQ(append_after_section(client, doc, odd_parent, {"進捗"}).error().text(),
            "append_after_block failed: not a Notion page id: ../users");
  std::lock_guard lock(mutex);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/blocks/" + std::string(kToggle) + "/children"}));
}

}  // namespace
}  // namespace quil::workflow
