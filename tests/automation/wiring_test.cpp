// How automation meets the rest of the program: the finished meeting that
// starts a run, and Notion, both as the page a "notion_post" action writes
// and as the default export that stands back while a rule posts pages.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "automation/actions.hpp"
#include "automation/module.hpp"
#include "automation/crm_tools.hpp"
#include "automation/notion_pages.hpp"
#include "automation/runner.hpp"
#include "automation/slack_post.hpp"
#include "automation/webhook.hpp"
#include "http/shared_clients.hpp"
#include "insights/commands.hpp"
#include "integrations/hubspot.hpp"
#include "integrations/linear.hpp"
#include "integrations/notion_commands.hpp"
#include "integrations/notion_settings.hpp"
#include "integrations/salesforce.hpp"
#include "integrations/slack.hpp"
#include "integrations/slack_follow_ups.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/record_events.hpp"
#include "support/crm_fakes.hpp"
#include "support/fake_http_server.hpp"
#include "support/follow_up_lane.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/notion_fake.hpp"
#include "support/slack_mail_fakes.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "shell/core.hpp"
#include "team_share/team_fixture.hpp"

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

// The device that made a meeting ready with notes it generated runs its
// rules; a meeting that device sync brought in ready has had them run
// already, and a re-run whose notes failed makes the meeting ready again
// with notes whose rules ran.
TEST_F(AutomationWiring, OnlyAMeetingFinishedHereStartsTheRules) {
  struct Case {
    const char* what;
    const char* id;
    void (*make_ready)(db::Connection&, const std::string&);
    bool started;
  };
  const auto generated_then_ready = [](db::Connection& c, const std::string& id) {
    ASSERT_TRUE(meetings::store_notes(c, id, meetings::MeetingNotes{.summary = "要約です"}, "test-model"));
    ASSERT_TRUE(meetings::update_meeting_status(c, id, "ready", std::nullopt, std::nullopt));
  };
  const Case cases[] = {
      {"processed here", "here", generated_then_ready, true},
      {"made ready by another device", "pulled",
       [](db::Connection& c, const std::string& id) {
         ASSERT_TRUE(meetings::store_notes(c, id, meetings::MeetingNotes{.summary = "要約です"}, "test-model"));
         meetings::announce_synced(c, meetings::RecordChange::MeetingReady, id);
       },
       false},
      {"ready again without new notes", "again",
       [](db::Connection& c, const std::string& id) {
         ASSERT_TRUE(meetings::update_meeting_status(c, id, "ready", std::nullopt, std::nullopt));
       },
       false},
  };
  std::atomic<int> runs{0};
  testing::TestFollowUpLane lane(store_opener_for(dir_.path()));
  lane.host().states().manage(std::make_shared<AutomationRunner>(AutomationRunner{
      .open = [&runs, open = store_opener_for(dir_.path())] {
        ++runs;
        return open();
      },
      .host = {}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ready_meeting_with_notes(c.id, "processing");
    runs = 0;
    c.make_ready(conn_, c.id);
    EXPECT_EQ(runs.load(), c.started ? 1 : 0);
  }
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

// The module's work tools take the default Notion page and Slack message
// over: each target asks whether an enabled rule posts there, whatever the
// rule's conditions, and hears which action type it is.
TEST_F(AutomationWiring, TheDefaultNotionExportAsksTheRules) {
  const module::Module automation = descriptor();
  shell::App app;
  auto call_for = [&](std::string_view target) {
    module::FollowUpCall call{.host = app, .id = target};
    for (const module::WorkTool& tool : automation.work_tools) {
      if (tool.takes_over == target) call.taken_over_by.push_back(&tool);
    }
    return call;
  };
  const module::FollowUpCall page = call_for("notion_page");
  const module::FollowUpCall message = call_for("slack_message");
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
    EXPECT_EQ(page.taken_over(conn_), c.rule_posts ? std::optional<std::string_view>("notion_post") : std::nullopt);
    EXPECT_EQ(message.taken_over(conn_), std::nullopt) << "a Notion rule leaves the Slack message alone";
  }
  ASSERT_TRUE(conn_.execute("UPDATE automation_rules SET actions_json = '[[\"slack_post\",\"{}\"]]' WHERE id = 'n'"));
  EXPECT_EQ(message.taken_over(conn_), std::optional<std::string_view>("slack_post"));
  EXPECT_EQ(page.taken_over(conn_), std::nullopt);
}

// ---- every action type through the tools the program registers ----

// The application's states (store, secret store, session) over loopback
// stand-ins of every service an action reaches, with the automation's
// tools registered as its start-up registers them.
class AutomationTools : public team_share::fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    for (const char* name : {"LINEAR_API_KEY", "HUBSPOT_TOKEN", "SALESFORCE_INSTANCE_URL", "SALESFORCE_CONSUMER_KEY",
                             "SALESFORCE_CONSUMER_SECRET", "SLACK_WEBHOOK_URL", "NOTION_INTEGRATION_TOKEN"}) {
      env_.unset(name);
    }
    env_.set("QUIL_HUBSPOT_BASE_URL", hubspot_.url());
    env_.set("QUIL_LINEAR_BASE_URL", linear_.url());
    env_.set("QUIL_NOTION_BASE_URL", notion_.base_url());
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(receiver_.port()) + "," + slack_.host_port() +
                                              "," + salesforce_.host_port());
    receiver_.on("POST", "/a", testing::FakeResponse{.status = 200, .body = "ok"});
    receiver_.on("POST", "/b", testing::FakeResponse{.status = 200, .body = "ok"});
    integrations::salesforce::clear_cached_token();
  }
  void TearDown() override { integrations::salesforce::clear_cached_token(); }

  security::KeyManagerState* keys() { return app_.try_state<security::KeyManagerState>(); }
  void set_key(std::string_view name, std::string_view value) { ASSERT_TRUE((*keys()->lock())->set_key(name, value)); }
  StoreOpener opener() { return store_opener_for(data_.path()); }
  ActionHost host() {
    return ActionHost{.db = &db(), .auth = &auth(), .keys = keys(), .tools = &tools_, .open = opener()};
  }
  // The automation module's tools, as the application assembles them.
  const WorkTools tools_ = WorkTools::of(descriptor().work_tools).value();
  RuleSecretsSink secrets() {
    return {[this](std::string_view key, std::string_view secret) { return (*keys()->lock())->set_key(key, secret); }};
  }

  // A ready meeting with an outside attendee, a decision and an action item.
  void ready_meeting(const std::string& id) {
    add_meeting({.id = id, .title = "A社 定例", .date = "2025-01-02"});
    exec("UPDATE meetings SET attendee_emails = 'Taro@Client.example' WHERE id = '" + id + "'");
    meetings::MeetingNotes notes{.summary = "予算を確認した"};
    notes.decisions.push_back({.content = "広告費を据え置く"});
    notes.action_items.push_back({.owner = "花子", .task = "見積もりを出す"});
    on_store([&](db::Connection& c) { ASSERT_TRUE(meetings::store_notes(c, id, notes, "test")); });
  }
  void connect_every_tool() {
    set_key(integrations::kNotionTokenSecret, notion_.token());
    ASSERT_TRUE(integrations::cmd::notion_save_database(db(), notion_.add_database(automation_notion_schema()), "会議"));
    set_key(integrations::kSlackWebhookSecret, slack_.hook_url());
    set_key(integrations::hubspot::kHubSpotTokenSecret, hubspot_.token());
    hubspot_.add_contact("taro@client.example", "contact-1");
    set_key(integrations::salesforce::kInstanceUrlSecret, salesforce_.url());
    set_key(integrations::salesforce::kConsumerKeySecret, salesforce_.consumer_key());
    set_key(integrations::salesforce::kConsumerSecretSecret, salesforce_.consumer_secret());
    salesforce_.add_contact("taro@client.example", "003-contact-1");
    set_key(integrations::linear::kLinearKeySecret, linear_.key());
    linear_.add_team("team-1", "Engineering", "ENG");
  }
  size_t posts_to(const std::string& path) {
    size_t n = 0;
    for (const auto& r : receiver_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  testing::FakeHttpServer receiver_;
  testing::NotionFake notion_;
  testing::SlackWebhookFake slack_;
  testing::HubSpotFake hubspot_;
  testing::SalesforceFake salesforce_{"org"};
  testing::LinearFake linear_;
};

TEST_F(AutomationTools, EveryActionTypeReachesItsServiceAndAnUnconnectedToolIsSkipped) {
  ready_meeting("m1");
  // The webhook's secret, saved as the rule editor saves it.
  AutomationRule rule{.id = "rule-1", .action_type = "webhook",
                      .action_config = nlohmann::json{{"url", receiver_.url() + "/a"}, {"secret", "whsec-一"}}.dump()};
  ASSERT_TRUE(prepare_rule_for_save(rule, secrets()));
  ASSERT_EQ(rule.action_config.find("whsec"), std::string::npos);

  auto conn = app::open_store(data_.path());
  ASSERT_TRUE(conn);
  auto bundle = load_meeting_bundle(*conn, "m1");
  ASSERT_TRUE(bundle);
  const ActionHost app = host();
  struct Case {
    const char* type;
    std::string config;
    std::function<size_t()> delivered;
  };
  const Case cases[] = {
      {"webhook", rule.action_config, [&] { return posts_to("/a"); }},
      {"slack_post", "{}", [&] { return slack_.texts().size(); }},
      {"notion_post", "{}", [&] { return notion_.pages().size(); }},
      {"hubspot_log", "{}", [&] { return hubspot_.notes().size(); }},
      {"salesforce_log", "{}", [&] { return salesforce_.tasks().size(); }},
      {"linear_issue", R"({"team_id":"team-1"})", [&] { return linear_.issues().size(); }},
      {"share_to_workspace", R"({"workspace_id":"ws-a"})",
       [&] { return requests_to(team_share::fixture::paths::kSharePath).size(); }},
  };

  // Not connected yet: each work tool says so in the words agreed, succeeds
  // and sends nothing.
  for (const Case& c : cases) {
    const std::string type = c.type;
    if (type == "webhook" || type == "share_to_workspace") continue;
    SCOPED_TRACE(type);
    testing::LogCapture log;
    auto notion = open_notion_client(opener(), &app);
    auto done = dispatch_action("m1", &app, ActionSpec{type, c.config}, *bundle, notion, rule.id);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(log.has("info [automation] " + type + " skipped for m1: not connected")) << log.text();
    EXPECT_EQ(c.delivered(), 0u);
  }

  connect_every_tool();
  auto notion = open_notion_client(opener(), &app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testing::LogCapture log;
    auto done = dispatch_action("m1", &app, ActionSpec{c.type, c.config}, *bundle, notion, rule.id);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(c.delivered(), 1u);
    EXPECT_FALSE(log.contains("not connected")) << log.text();
  }
  // The webhook was signed with the secret the store keeps for the rule.
  const auto hook = receiver_.requests().at(0);
  EXPECT_EQ(hook.header("x-signature").value_or(""), sign_payload("whsec-一", hook.body));
  EXPECT_EQ(hubspot_.searched(), (std::vector<std::string>{"taro@client.example"}));
  EXPECT_EQ(linear_.issues()[0]["title"], "見積もりを出す");
  // Another rule with the same configuration finds no secret.
  auto other = dispatch_action("m1", &app, ActionSpec{"webhook", rule.action_config}, *bundle, notion, "rule-2");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "webhook action missing url/secret in action_config");
}

// The editor saves a rule's whole chain again on every change; a webhook
// keeps its own secret when another action before it is removed.
TEST_F(AutomationTools, AWebhookSecretFollowsItsActionWhenTheChainChanges) {
  ready_meeting("m1");
  const auto webhook = [&](const std::string& path, const std::string& secret) {
    nlohmann::json config{{"url", receiver_.url() + path}};
    if (!secret.empty()) config["secret"] = secret;
    return nlohmann::json{{"action_type", "webhook"}, {"action_config", config.dump()}};
  };
  insights::AutomationRule rule{.id = "rule-1", .name = "二つの送信先", .enabled = true, .action_type = "insight",
                                .actions_json = nlohmann::json::array({webhook("/a", "secret-a"), webhook("/b", "secret-b")}).dump()};
  ASSERT_TRUE(insights::cmd::upsert_automation_rule(db(), rule, secrets()));
  auto stored = [&] {
    return on_store([](db::Connection& c) { return *load_rule_by_id(c, "rule-1"); });
  };
  // The first webhook is removed in the editor, which sends the rest back without secrets.
  const auto kept = nlohmann::json::parse(stored().actions_json).at(1);
  ASSERT_EQ(kept.dump().find("secret-b"), std::string::npos);
  rule.actions_json = nlohmann::json::array({kept}).dump();
  ASSERT_TRUE(insights::cmd::upsert_automation_rule(db(), rule, secrets()));
  ASSERT_EQ(action_chain(stored()).size(), 2u);

  const ActionHost app = host();
  run_action_rules_for_meeting(RunEnvironment{opener(), &app}, "m1");
  ASSERT_EQ(posts_to("/a"), 0u);
  ASSERT_EQ(posts_to("/b"), 1u);
  const auto sent = receiver_.requests().at(0);
  EXPECT_EQ(sent.header("x-signature").value_or(""), sign_payload("secret-b", sent.body));
  EXPECT_EQ(on_store([](db::Connection& c) { return list_automation_runs(c, 10)->at(0).status; }), "ok");
}

// The editor's save refuses a tree the run could not read, or one nested
// too deep, before anything is kept: no rule, no secret.
TEST_F(AutomationTools, ARuleWhoseTreeDoesNotReadIsNotSaved) {
  std::string deep = R"({"field":"tag","value":"商談"})";
  for (int i = 0; i < 65; ++i) deep = R"({"conditions":[)" + deep + "]}";
  int stored = 0;
  RuleSecretsSink counting{[&](std::string_view key, std::string_view secret) {
    ++stored;
    return secrets().set_secret(key, secret);
  }};
  for (const std::string& tree : {std::string(R"({"conditions":[{"field":"tag","value":1}]})"), std::string("{"), deep}) {
    SCOPED_TRACE(tree.substr(0, 40));
    insights::AutomationRule rule{.name = "壊れた条件", .enabled = true, .action_type = "webhook",
                                  .action_config = nlohmann::json{{"url", receiver_.url() + "/a"}, {"secret", "s"}}.dump(),
                                  .conditions_json = tree};
    auto saved = insights::cmd::upsert_automation_rule(db(), rule, counting);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(saved.error().text().starts_with("invalid condition tree: ")) << saved.error();
  }
  EXPECT_EQ(stored, 0);
  auto rules = on_store([](db::Connection& c) { return *load_all_rules(c); });
  for (const AutomationRule& r : rules) EXPECT_NE(r.name, "壊れた条件");
}

// A rule written while secrets were kept in configurations has them moved
// to the secret store; one saved meanwhile keeps what its save wrote.
TEST_F(AutomationTools, SecretsStillInConfigurationsMoveToTheSecretStore) {
  ready_meeting("m1");
  const std::string legacy = nlohmann::json{{"url", receiver_.url() + "/a"}, {"secret", "old-secret"}}.dump();
  exec("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config) VALUES "
       "('old', 'old', '', 1, 'webhook', '" + legacy + "'), ('busy', 'busy', '', 0, 'webhook', '" + legacy + "')");
  testing::LogCapture log;
  auto conn = app::open_store(data_.path());
  ASSERT_TRUE(conn);
  RuleSecretsSink sink = secrets();
  RuleSecretsSink saving_meanwhile{[&](std::string_view key, std::string_view secret) -> std::expected<void, std::string> {
    // The user saves "busy" while its secret is being moved.
    if (key.find(".busy.") != std::string_view::npos) {
      exec("UPDATE automation_rules SET action_config = '{\"url\":\"https://saved.example/\"}' WHERE id = 'busy'");
    }
    return sink.set_secret(key, secret);
  }};
  move_stored_webhook_secrets(*conn, saving_meanwhile);
  EXPECT_TRUE(log.has("info [automation] moved the webhook secrets of 1 rules into the secret store")) << log.text();
  EXPECT_FALSE(log.contains("old-secret"));
  auto old = load_rule_by_id(*conn, "old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->action_config.find("old-secret"), std::string::npos) << old->action_config;
  ASSERT_TRUE(webhook_secret_ref(old->action_config));
  EXPECT_EQ(load_rule_by_id(*conn, "busy")->action_config, R"({"url":"https://saved.example/"})");

  // The moved secret still signs the rule's webhook; a second pass finds nothing to move.
  const ActionHost app = host();
  run_action_rules_for_meeting(RunEnvironment{opener(), &app}, "m1");
  ASSERT_EQ(posts_to("/a"), 1u);
  const auto sent = receiver_.requests().at(0);
  EXPECT_EQ(sent.header("x-signature").value_or(""), sign_payload("old-secret", sent.body));
  testing::LogCapture again;
  move_stored_webhook_secrets(*conn, sink);
  EXPECT_FALSE(again.contains("[automation]")) << again.text();
}

// A webhook address that is itself a credential (a token in its path or
// query) is kept in the secret store like the signing secret: neither the
// rule's configuration nor the log holds it, whether the rule was stored
// before (moved at start) or saved from the editor, and the run still
// delivers to it.
TEST_F(AutomationTools, AWebhookUrlThatCarriesACredentialIsKeptAsASecret) {
  ready_meeting("m1");
  const std::string token_path = "/services/T0ABC123/B0DEF456/Xq7tokenSecret42abcdefg";
  receiver_.on("POST", token_path, testing::FakeResponse{.status = 200, .body = "ok"});
  receiver_.on("POST", "/query", testing::FakeResponse{.status = 200, .body = "ok"});
  const std::string legacy_url = receiver_.url() + token_path;
  const std::string legacy = nlohmann::json{{"url", legacy_url}, {"secret", "old-secret"}}.dump();
  exec("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config) VALUES "
       "('old', 'old', '', 1, 'webhook', '" + legacy + "')");
  testing::LogCapture log;
  auto conn = app::open_store(data_.path());
  ASSERT_TRUE(conn);
  move_stored_webhook_secrets(*conn, secrets());
  const std::string moved = load_rule_by_id(*conn, "old")->action_config;
  EXPECT_EQ(moved.find("Xq7tokenSecret42"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("T0ABC123"), std::string::npos) << moved;
  EXPECT_EQ(nlohmann::json::parse(moved)["url"], "http://127.0.0.1:" + std::to_string(receiver_.port()) + "/…");

  const ActionHost app = host();
  run_action_rules_for_meeting(RunEnvironment{opener(), &app}, "m1");
  ASSERT_EQ(posts_to(token_path), 1u);
  EXPECT_EQ(receiver_.requests().at(0).header("x-signature").value_or(""),
            sign_payload("old-secret", receiver_.requests().at(0).body));

  // Saved from the editor: a token in the query.
  const std::string query_url = receiver_.url() + "/query?token=tok-Zz9-secret";
  insights::AutomationRule rule{.id = "rule-q", .name = "クエリ", .enabled = true, .action_type = "webhook",
                                .action_config = nlohmann::json{{"url", query_url}, {"secret", "q-secret"}}.dump()};
  ASSERT_TRUE(insights::cmd::upsert_automation_rule(db(), rule, secrets()));
  auto stored = [&] { return on_store([](db::Connection& c) { return load_rule_by_id(c, "rule-q")->action_config; }); };
  EXPECT_EQ(stored().find("tok-Zz9"), std::string::npos) << stored();
  // The editor sends the configuration back as it showed it: the URL stays.
  rule.action_config = stored();
  ASSERT_TRUE(insights::cmd::upsert_automation_rule(db(), rule, secrets()));
  EXPECT_EQ(stored(), rule.action_config);
  const auto delivered = dispatch_action("m1", &app, ActionSpec{"webhook", stored()}, *load_meeting_bundle(*conn, "m1"),
                                         std::nullopt, "rule-q");
  ASSERT_TRUE(delivered.has_value()) << delivered.error();
  size_t with_token = 0;
  for (const auto& r : receiver_.requests()) with_token += r.target == "/query?token=tok-Zz9-secret" ? 1 : 0;
  EXPECT_EQ(with_token, 1u);
  // Edited to an address without a credential, the URL is kept as typed.
  auto edited = nlohmann::json::parse(stored());
  edited["url"] = receiver_.url() + "/a";
  rule.action_config = edited.dump();
  ASSERT_TRUE(insights::cmd::upsert_automation_rule(db(), rule, secrets()));
  EXPECT_EQ(nlohmann::json::parse(stored())["url"], receiver_.url() + "/a");
  EXPECT_FALSE(nlohmann::json::parse(stored()).contains("url_stored"));

  EXPECT_FALSE(log.contains("Xq7tokenSecret42")) << log.text();
  EXPECT_FALSE(log.contains("tok-Zz9")) << log.text();
}

// A run over past meetings that reaches a meeting between the storing of
// its notes and its becoming ready posts them; the pipeline's run that the
// meeting's becoming ready starts then does not post them again.
TEST_F(AutomationTools, APipelineRunDoesNotRepeatARetroactiveRunOnTheSameNotes) {
  add_meeting({.id = "m1", .status = "processing", .title = "A社 定例"});
  exec("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config) VALUES ('r', 'r', '', 1, "
       "'webhook', '" + nlohmann::json{{"url", receiver_.url() + "/a"}, {"secret", "k"}}.dump() + "')");
  std::vector<std::function<void()>> spawned;
  testing::TestFollowUpLane lane(opener(), [&](std::function<void()> task) { spawned.push_back(std::move(task)); });
  lane.host().states().manage(std::make_shared<AutomationRunner>(AutomationRunner{.open = opener(), .host = {}}));
  on_store([&](db::Connection& c) { ASSERT_TRUE(meetings::store_notes(c, "m1", {.summary = "要約です"}, "test")); });
  EXPECT_EQ(run_single_rule_for_meeting(RunEnvironment{opener(), nullptr}, "r", "m1").status, RetroactiveStatus::Applied);
  on_store([&](db::Connection& c) {
    ASSERT_TRUE(meetings::update_meeting_status(c, "m1", "ready", std::nullopt, std::nullopt));
  });
  ASSERT_FALSE(spawned.empty());
  for (auto& task : spawned) task();
  EXPECT_EQ(posts_to("/a"), 1u);
}

}  // namespace
}  // namespace quil::automation
