// How automation meets the rest of the program: the record event that
// starts a run, and Notion, both as the page a "notion_post" action writes
// and as the default export that stands back while a rule posts pages.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/actions.hpp"
#include "automation/notion_pages.hpp"
#include "automation/runner.hpp"
#include "http/shared_clients.hpp"
#include "integrations/notion_commands.hpp"
#include "meetings/meetings.hpp"
#include "meetings/record_events.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/notion_fake.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::automation {
namespace {

class AutomationWiring : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = testing::open_store(dir_.path()); }

  void ready_meeting_with_notes(const std::string& id, const std::string& status) {
    testing::insert_meeting_row(conn_, {.id = id, .status = status, .title = "A社 定例"});
    const std::string raw = nlohmann::json{{"summary", "要約です"}}.dump();
    ASSERT_TRUE(conn_.execute("INSERT INTO notes (id, meeting_id, raw_json) VALUES (?1, ?1, ?2)", id, raw));
  }

  testing::TempDir dir_;
  db::Connection conn_;
};

// The device that made a meeting ready runs its rules; a meeting that
// device sync brought in ready has had them run already.
TEST_F(AutomationWiring, OnlyAMeetingMadeReadyHereStartsTheRules) {
  struct Case {
    const char* what;
    const char* id;
    void (*make_ready)(db::Connection&, const std::string&);
    bool started;
  };
  const Case cases[] = {
      {"processed here", "here",
       [](db::Connection& c, const std::string& id) {
         ASSERT_TRUE(meetings::update_meeting_status(c, id, "ready", std::nullopt, std::nullopt));
       },
       true},
      {"made ready by another device", "pulled",
       [](db::Connection& c, const std::string& id) {
         meetings::announce_synced(c, meetings::RecordChange::MeetingReady, id);
       },
       false},
  };
  std::mutex mutex;
  std::vector<std::string> spawned;
  const auto before = installed_runner();
  install_runner(std::make_shared<const AutomationRunner>(AutomationRunner{
      .open = store_opener_for(dir_.path()),
      .host = {},
      .spawn_long = [&](std::function<void()>) {
        std::scoped_lock lock(mutex);
        spawned.push_back("started");
      }}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ready_meeting_with_notes(c.id, "processing");
    {
      std::scoped_lock lock(mutex);
      spawned.clear();
    }
    c.make_ready(conn_, c.id);
    std::scoped_lock lock(mutex);
    EXPECT_EQ(spawned.size(), c.started ? 1u : 0u);
  }
  install_runner(before);
}

// The Notion meeting database the pages go to.
testing::NotionFake::Schema automation_notion_schema() {
  return {{"Name", {"title"}},
          {"Date", {"date"}},
          {"Participants", {"rich_text"}},
          {"Duration", {"number"}},
          {"Project", {"select"}}};
}

TEST_F(AutomationWiring, NotionPostWritesAPageThroughTheNotionClient) {
  testing::NotionFake fake;
  const std::string database = fake.add_database(automation_notion_schema());
  ready_meeting_with_notes("m1", "ready");
  auto bundle = load_meeting_bundle(conn_, "m1");
  ASSERT_TRUE(bundle);

  integrations::NotionTransport transport;
  transport.base_url = fake.base_url();
  transport.http = http::client(integrations::kNotionTimeoutSecs);
  transport.sleep = [](std::chrono::milliseconds) {};
  integrations::NotionClient client = integrations::NotionClient::from_token(fake.token(), transport);

  // Without a chosen database the action is not connected: skipped, a success.
  {
    testing::LogCapture log;
    auto skipped = dispatch_action("m1", nullptr, ActionSpec{"notion_post", "{}"}, *bundle, notion_pages_of(client));
    EXPECT_TRUE(skipped.has_value());
    EXPECT_TRUE(log.contains("[automation] notion_post skipped for m1: not connected")) << log.text();
    EXPECT_EQ(fake.pages().size(), 0u);
  }
  client.database_id = database;
  auto posted = dispatch_action("m1", nullptr, ActionSpec{"notion_post", "{}"}, *bundle, notion_pages_of(client));
  ASSERT_TRUE(posted.has_value()) << posted.error();
  const auto pages = fake.pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].database_id, database);
  EXPECT_NE(pages[0].properties.dump().find("A社 定例"), std::string::npos) << pages[0].properties.dump();
}

// Once automation is connected, the default export of a ready meeting asks
// whether an enabled rule posts to Notion, whatever the rule's conditions.
TEST_F(AutomationWiring, TheDefaultNotionExportAsksTheRules) {
  connect_notion(nullptr);
  struct Case {
    const char* what;
    const char* sql;
    bool rule_posts;
  };
  const Case cases[] = {
      {"no rule", "DELETE FROM automation_rules", false},
      {"a disabled notion rule",
       "INSERT INTO automation_rules (id, name, prompt, enabled, action_type) VALUES ('n', 'n', '', 0, 'notion_post')",
       false},
      {"enabled", "UPDATE automation_rules SET enabled = 1 WHERE id = 'n'", true},
      {"enabled in a chain with conditions",
       "UPDATE automation_rules SET action_type = 'insight', actions_json = '[[\"notion_post\",\"{}\"]]', "
       "conditions_json = '{\"conditions\":[{\"field\":\"tag\",\"value\":\"none\"}]}' WHERE id = 'n'",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn_.execute(c.sql));
    EXPECT_EQ(integrations::notion_post_rules_enabled(conn_), c.rule_posts);
  }
  integrations::set_notion_post_rules_check(nullptr);
  register_notion_connector({});
}

}  // namespace
}  // namespace quil::automation
