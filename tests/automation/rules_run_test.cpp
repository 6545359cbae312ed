#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "automation/actions.hpp"
#include "automation/conditions.hpp"
#include "automation/webhook.hpp"
#include "db/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/follow_up_lane.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::automation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

MatchContext sample_rules_context() {
  MatchContext c{.title = "A社 定例会議", .meeting_type = "sales_call"};
  c.tags = {"商談", "重要"};
  c.attendee_emails = {"me@quil.example", "bob@client.example"};
  c.self_domain = "quil.example";
  return c;
}

TEST(AutomationConditions, TreesMatchAsWritten) {
  struct Case {
    const char* tree;
    bool matches;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"{}", true},
      {R"({"op":"or","conditions":[]})", true},
      {R"({"field":"tag","value":"商談"})", false},  // a leaf at the root is no group
      {R"({"conditions":[{"field":"tag","value":" 商談 "}]})", true},
      {R"({"conditions":[{"field":"Tag","value":"商談"}]})", false},
      {R"({"conditions":[{"field":"meeting_type","value":"sales"}]})", true},
      {R"({"conditions":[{"field":"title_contains","value":"定例"}]})", true},
      {R"({"conditions":[{"field":"title_contains","value":"週次"}]})", false},
      {R"({"conditions":[{"field":"external_meeting","value":"false"}]})", true},
      {R"({"conditions":[{"field":"participant_email","value":" BOB@Client.example"}]})", true},
      {R"({"conditions":[{"field":"participant_domain","value":"@CLIENT.example"}]})", true},
      {R"({"conditions":[{"field":"participant_domain","value":"example"}]})", false},
      {R"({"op":"or","conditions":[{"field":"tag","value":"無い"},{"field":"tag","value":"重要"}]})", true},
      {R"({"op":"OR","conditions":[{"field":"tag","value":"無い"},{"field":"tag","value":"重要"}]})", false},
      {R"({"op":"and","conditions":[{"field":"tag","value":"商談"},{"op":"or","conditions":[["title_contains","週次"],["external_meeting"]]}]})", true},
      {R"(["or",[["tag","無い"],["tag","商談"]]])", true},
      // Present but unreadable: nothing matches.
      {"not json", false},
      {R"({"conditions":[{"field":"tag","value":"商談","note":"x"}]})", false},
      {R"({"conditions":[{"field":"tag","value":5}]})", false},
      {R"({"op":"or","op":"and","conditions":[]})", false},
      {R"({"conditions":[["tag","商談","extra"]]})", false},
  };
  const MatchContext context = sample_rules_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    EXPECT_EQ(rule_matches("", c.tree, context, "r"), c.matches);
  }
}

std::string nested_groups(size_t depth) {
  std::string tree = R"({"field":"tag","value":"商談"})";
  for (size_t i = 0; i < depth; ++i) tree = R"({"conditions":[)" + tree + "]}";
  return tree;
}

TEST(AutomationConditions, DeepTreesMatchNothingAndSayWhichRule) {
  const MatchContext context = sample_rules_context();
  EXPECT_TRUE(rule_matches("", nested_groups(64), context, "deep"));
  testing::LogCapture log;
  EXPECT_FALSE(rule_matches("", nested_groups(65), context, "too deep"));
  EXPECT_FALSE(rule_matches("", nested_groups(5000), context, "far too deep"));
  EXPECT_TRUE(log.contains("[automation] rule 'too deep' has an unreadable condition tree")) << log.text();
  EXPECT_TRUE(condition_tree_error(nested_groups(65)).has_value());
  EXPECT_FALSE(condition_tree_error(nested_groups(64)).has_value());
}

TEST(AutomationConditions, TheFilterComesFirstAndActsAsAnd) {
  const MatchContext context = sample_rules_context();
  EXPECT_TRUE(rule_matches("定例", "", context));
  EXPECT_TRUE(rule_matches(" 商談 ", "", context));
  EXPECT_FALSE(rule_matches("週次", "", context));
  EXPECT_FALSE(rule_matches("定例", R"({"conditions":[{"field":"tag","value":"無い"}]})", context));
}

TEST(AutomationConditions, ExternalNeedsAnOutsideDomain) {
  MatchContext context = sample_rules_context();
  const std::string tree = R"({"conditions":[{"field":"external_meeting"}]})";
  context.attendee_emails = parse_attendee_emails("ME@Quil.example, noatsign");
  EXPECT_FALSE(rule_matches("", tree, context));
  context.self_domain.reset();
  context.attendee_emails = {"x@other.example"};
  EXPECT_FALSE(rule_matches("", tree, context));
  EXPECT_EQ(parse_attendee_emails(" A@B.example ,, c@d.example,"), (std::vector<std::string>{"a@b.example", "c@d.example"}));
}

TEST(AutomationRules, ActionChainsKeepTheLegacyPairFirst) {
  struct Case {
    const char* actions_json;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"", {"insight"}},
      {"{}", {"insight"}},
      {R"([{"action_type":"webhook","action_config":"{\"url\":\"u\"}","note":1}])", {"insight", "webhook"}},
      {R"([["slack_post","{}"],{"action_type":"notion_post"}])", {"insight", "slack_post", "notion_post"}},
      {R"([{"action_type":"webhook","action_config":{"url":"u"}}])", {"insight"}},
      {R"([{"action_type":"webhook","action_type":"slack_post"}])", {"insight"}},
      {R"([{"action_config":"{}"}])", {"insight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actions_json);
    AutomationRule rule{.id = "r", .actions_json = c.actions_json};
    std::vector<std::string> types;
    for (const ActionSpec& action : action_chain(rule)) types.push_back(action.action_type);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(has_dispatchable_action(rule), c.types.size() > 1);
  }
}

// A store with one meeting and its notes, and the rules under test.
class AutomationStore : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = testing::open_store(dir_.path()); }

  RunEnvironment env() const { return RunEnvironment{store_opener_for(dir_.path()), nullptr}; }

  void meeting(const std::string& id, std::optional<std::string> title = "A社 定例",
               std::optional<std::string> summary = "要約です") {
    testing::insert_meeting_row(conn_, {.id = id, .title = title, .date = "2025-01-02T03:04:05+00:00",
                                        .duration_sec = 125});
    if (summary) notes(id, *summary, "2025-01-01 00:00:00");
  }
  void notes(const std::string& meeting_id, const std::string& summary, const std::string& created_at) {
    const std::string raw = nlohmann::json{{"summary", summary}}.dump();
    ASSERT_TRUE(conn_.execute("INSERT INTO notes (id, meeting_id, raw_json, created_at) VALUES (?1, ?2, ?3, ?4)",
                              meeting_id + created_at, meeting_id, raw, created_at));
  }
  void rule(const std::string& id, bool enabled, const std::string& type, const std::string& config,
            const std::string& conditions = "", const std::string& actions = "") {
    ASSERT_TRUE(conn_.execute(
        "INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, conditions_json, "
        "actions_json) VALUES (?1, ?1, '', ?2, ?3, ?4, ?5, ?6)",
        id, enabled ? 1 : 0, type, config, conditions, actions));
  }
  std::string run_status(const std::string& rule_id, const std::string& meeting_id) {
    auto stmt = conn_.prepare("SELECT status FROM automation_run_log WHERE automation_rule_id = ?1 AND meeting_id = ?2");
    auto row = stmt->bind(1, rule_id).bind(2, meeting_id).step();
    return row && *row ? stmt->column_text(0) : "";
  }

  testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(AutomationStore, TheBundleTakesDefaultsAndTheStoredNotes) {
  testing::insert_meeting_row(conn_, {.id = "m1"});
  notes("m1", "新しい要約", "2025-03-01 00:00:00");
  ASSERT_TRUE(conn_.execute("UPDATE meetings SET participants = ' 山田 , Bob ,', attendee_emails = '' WHERE id = 'm1'"));
  auto bundle = load_meeting_bundle(conn_, "m1");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->notes.summary, "新しい要約");
  EXPECT_EQ(bundle->meta.title, "無題の会議");
  EXPECT_EQ(bundle->meta.date.size(), 10u);
  EXPECT_EQ(bundle->participants, (std::vector<std::string>{"山田", "Bob"}));
  ASSERT_TRUE(conn_.execute("UPDATE meetings SET attendee_emails = 'A@X.example, b@y.example' WHERE id = 'm1'"));
  EXPECT_EQ(load_meeting_bundle(conn_, "m1")->participants, (std::vector<std::string>{"a@x.example", "b@y.example"}));

  testing::LogCapture log;
  ASSERT_TRUE(conn_.execute("UPDATE notes SET raw_json = ?1 WHERE meeting_id = 'm1'",
                            nlohmann::json{{"summary", "   "}}.dump()));
  EXPECT_FALSE(load_meeting_bundle(conn_, "m1"));
  EXPECT_TRUE(log.contains("[automation] notes summary empty for m1, skipping action rules")) << log.text();
  EXPECT_FALSE(load_meeting_bundle(conn_, "nobody"));
}

TEST_F(AutomationStore, DispatchAnswersEachTypeAsAgreed) {
  meeting("m1");
  auto bundle = load_meeting_bundle(conn_, "m1");
  ASSERT_TRUE(bundle);
  std::optional<NotionClientHandle> no_client;
  auto notion = open_notion_client(store_opener_for(dir_.path()), nullptr);
  struct Case {
    const char* type;
    const char* config;
    const char* error;  // nullptr: success
    const char* line;
  };
  const Case cases[] = {
      {"insight", "{}", nullptr, nullptr},
      {"Webhook", "{}", nullptr, "[automation] unknown action_type 'Webhook' — skipping"},
      {"webhook", "not json", "webhook action missing url/secret in action_config", nullptr},
      {"webhook", R"({"url":5,"secret":"s"})", "webhook action missing url/secret in action_config", nullptr},
      {"slack_post", "{}", nullptr, "[automation] slack_post skipped for m1: not connected"},
      {"hubspot_log", "{}", nullptr, "[automation] hubspot_log skipped for m1: not connected"},
      {"salesforce_log", "{}", nullptr, "[automation] salesforce_log skipped for m1: not connected"},
      {"linear_issue", "{}", nullptr, "[automation] linear_issue skipped for m1: not connected"},
      {"notion_post", "{}", nullptr, "[automation] notion_post skipped for m1: not connected"},
      {"share_to_workspace", R"({"workspace_id":"  "})", "share_to_workspace action missing workspace_id in action_config", nullptr},
      {"share_to_workspace", R"({"workspace_id":"w1"})", "share_to_workspace unavailable: no app context", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config);
    testing::LogCapture log;
    auto done = dispatch_action("m1", nullptr, ActionSpec{c.type, c.config}, *bundle, notion);
    if (c.error == nullptr) {
      EXPECT_TRUE(done.has_value()) << done.error();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().text(), c.error);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }
  auto without = dispatch_action("m1", nullptr, ActionSpec{"notion_post", "{}"}, *bundle, no_client);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().text(), "Notion client unavailable (DB reopen failed)");

  // A connected tool the host offers is handed the action.
  static std::string seen;
  const WorkTools tools = WorkTools::of({{.action_type = "slack_post",
                                          .connected = [](const ActionHost&) { return true; },
                                          .run = [](const ActionHost&, const ActionRequest& r) -> ActionResult {
                                            seen = std::string(r.meeting_id) + ":" + r.bundle.meta.title;
                                            return std::unexpected(std::string("slack down"));
                                          }}})
                              .value();
  const ActionHost host{.tools = &tools};
  auto posted = dispatch_action("m1", &host, ActionSpec{"slack_post", "{}"}, *bundle, notion);
  EXPECT_EQ(seen, "m1:A社 定例");
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().text(), "slack down");
}

// A receiver the outbound guard lets through.
struct RulesReceiver {
  FakeHttpServer server;
  testing::ScopedEnv env;
  RulesReceiver() {
    env.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(server.port()));
    server.on("POST", "/hook", FakeResponse{.status = 200, .body = "ok"});
    server.on("POST", "/broken", FakeResponse{.status = 500, .body = "no"});
  }
  std::string config(const std::string& path, const std::string& secret = "s3cret") const {
    return nlohmann::json{{"url", server.url() + path}, {"secret", secret}}.dump();
  }
  size_t posts(const std::string& path) const {
    size_t n = 0;
    for (const FakeRequest& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
};

TEST_F(AutomationStore, TheRunKeepsGoingAfterAFailureAndLogsEachRule) {
  RulesReceiver receiver;
  meeting("m1");
  rule("chain", true, "webhook", receiver.config("/broken"), "",
       nlohmann::json::array({{"webhook", receiver.config("/hook")}}).dump());
  rule("off", false, "webhook", receiver.config("/hook"));
  rule("other", true, "webhook", receiver.config("/hook"), R"({"conditions":[{"field":"tag","value":"無い"}]})");
  rule("insight only", true, "insight", "{}");
  testing::LogCapture log;
  run_action_rules_for_meeting(env(), "m1");
  EXPECT_EQ(receiver.posts("/broken"), 2u);  // two attempts
  EXPECT_EQ(receiver.posts("/hook"), 1u);
  EXPECT_EQ(run_status("chain", "m1"), "error");
  EXPECT_EQ(run_status("off", "m1"), "");
  EXPECT_EQ(run_status("other", "m1"), "");
  EXPECT_EQ(run_status("insight only", "m1"), "");
  EXPECT_TRUE(log.contains("[automation] rule 'chain' action 'webhook' failed for m1: webhook responded 500"))
      << log.text();
  EXPECT_TRUE(log.contains("[automation] rule 'chain' action 'webhook' ok for m1")) << log.text();
  // Signed with the rule's secret.
  for (const FakeRequest& r : receiver.server.requests()) {
    EXPECT_EQ(r.header("x-signature").value_or(""), sign_payload("s3cret", r.body));
  }
  // Processing the meeting again runs the rule again.
  run_action_rules_for_meeting(env(), "m1");
  EXPECT_EQ(receiver.posts("/hook"), 2u);
}

// A rule whose receiver refused the meeting says what kind of failure it
// met (the first failed action's), which the meeting's page says it by.
TEST_F(AutomationStore, AFailedRuleRunSaysTheKindOfItsFirstFailure) {
  RulesReceiver receiver;
  receiver.server.on("POST", "/refused", FakeResponse{.status = 401, .body = "who?"});
  receiver.server.on("POST", "/slow", FakeResponse{.status = 429, .body = "later"});
  const struct {
    const char* path;
    ErrorKind kind;
  } cases[] = {{"/broken", ErrorKind::ServiceDown}, {"/refused", ErrorKind::KeyRefused}, {"/slow", ErrorKind::RateLimited}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = "m" + std::to_string(++n);
    meeting(id);
    rule(std::string("rule ") + c.path, true, "webhook", receiver.config(c.path));
    auto ran = run_action_rules_for_meeting(env(), id);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind, c.kind) << ran.error();
    // The run log keeps the kind beside the status, for the page to say why.
    auto runs = list_automation_runs(conn_, 10);
    ASSERT_TRUE(runs);
    const auto logged = std::find_if(runs->begin(), runs->end(), [&](const AutomationRun& r) { return r.meeting_id == id; });
    ASSERT_NE(logged, runs->end());
    EXPECT_EQ(logged->status, "error");
    EXPECT_EQ(logged->kind, error_kind_name(c.kind));
    ASSERT_TRUE(conn_.execute("DELETE FROM automation_rules"));
  }
}

TEST_F(AutomationStore, NoRulesReadsNoMeeting) {
  testing::LogCapture log;
  run_action_rules_for_meeting(env(), "missing");
  EXPECT_FALSE(log.contains("[automation]")) << log.text();
}

std::vector<std::string> retro_statuses(const RetroactiveSummary& s) {
  std::vector<std::string> out;
  for (const auto& r : s.results) out.emplace_back(retroactive_status_name(r.status));
  return out;
}

TEST_F(AutomationStore, RetroactiveRunsOncePerMeeting) {
  RulesReceiver receiver;
  meeting("m1");
  meeting("m2", "社内", std::nullopt);
  meeting("m3", "週次");
  rule("r", true, "insight", "{}", R"({"conditions":[{"field":"title_contains","value":"A社"}]})",
       nlohmann::json::array({{"webhook", receiver.config("/hook")}}).dump());
  rule("off", false, "webhook", receiver.config("/hook"));
  rule("bad", true, "webhook", "{}", "", nlohmann::json::array({{"webhook", receiver.config("/broken")}}).dump());

  auto first = run_automation_retroactive(env(), "r", {"m1", "m2", "m3", "m1", "nobody"});
  EXPECT_EQ(retro_statuses(first), (std::vector<std::string>{"applied", "skipped_no_notes", "skipped_no_match",
                                                            "skipped_duplicate", "skipped_no_notes"}));
  EXPECT_EQ(to_json(first).dump(),
            R"({"applied":1,"skipped":4,"errors":0,"results":[{"meeting_id":"m1","status":"applied","detail":null},)"
            R"({"meeting_id":"m2","status":"skipped_no_notes","detail":null},{"meeting_id":"m3","status":"skipped_no_match","detail":null},)"
            R"({"meeting_id":"m1","status":"skipped_duplicate","detail":null},{"meeting_id":"nobody","status":"skipped_no_notes","detail":null}]})");
  EXPECT_EQ(receiver.posts("/hook"), 1u);
  EXPECT_EQ(retro_statuses(run_automation_retroactive(env(), "off", {"m1", "m2"})),
            (std::vector<std::string>{"skipped_disabled", "skipped_disabled"}));
  auto unknown = run_automation_retroactive(env(), "none", {"m1"});
  EXPECT_EQ(unknown.errors, 1u);
  EXPECT_EQ(unknown.results[0].detail.value_or(""), "rule not found");
  auto bad = run_automation_retroactive(env(), "bad", {"m1"});
  ASSERT_EQ(bad.errors, 1u);
  EXPECT_TRUE(bad.results[0].detail->starts_with(
      "webhook: webhook action missing url/secret in action_config; webhook: webhook responded 500"))
      << *bad.results[0].detail;
  EXPECT_EQ(run_status("bad", "m1"), "error");
  EXPECT_EQ(run_automation_retroactive(env(), "r", {}).results.size(), 0u);
  // Run by hand, a rule of insights alone is carried out (nothing to send) and logged.
  rule("insight only", true, "insight", "{}");
  EXPECT_EQ(retro_statuses(run_automation_retroactive(env(), "insight only", {"m1"})), std::vector<std::string>{"applied"});
  EXPECT_EQ(run_status("insight only", "m1"), "ok");
}

TEST_F(AutomationStore, APipelineRunAndARetroactiveRunPostOnce) {
  // A receiver that holds the first delivery keeps the first run inside
  // it while the second starts.
  FakeHttpServer server(4);
  testing::ScopedEnv allow;
  allow.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(server.port()));
  std::unique_ptr<testing::Gate> first_post;
  std::atomic<int> posts{0};
  server.on("POST", "/hook", [&](const FakeRequest&) {
    if (posts.fetch_add(1) == 0) first_post->pass();
    return FakeResponse{.status = 200, .body = "ok"};
  });
  // Ids of this test alone: the process remembers when each (rule,
  // meeting) pair last ran, whichever store it ran on.
  meeting("m-race");
  // The pipeline's run always says when the notes it carries out were
  // stored; without it, a pipeline run that began only after the other
  // run ended (a thread started late on a busy machine) would be a run on
  // newer notes and rightly post again.
  const auto notes_stored = std::chrono::steady_clock::now();
  rule("r-race", true, "webhook", nlohmann::json{{"url", server.url() + "/hook"}, {"secret", "k"}}.dump());
  for (bool pipeline_first : {true, false}) {
    SCOPED_TRACE(pipeline_first);
    posts = 0;
    first_post = std::make_unique<testing::Gate>();
    ASSERT_TRUE(conn_.execute("DELETE FROM automation_run_log"));
    RetroactiveOutcome retro;
    auto pipeline_run = [&] { EXPECT_TRUE(run_action_rules_for_meeting(env(), "m-race", notes_stored)); };
    auto retroactive_run = [&] { retro = run_single_rule_for_meeting(env(), "r-race", "m-race"); };
    std::thread first(pipeline_first ? std::function<void()>(pipeline_run) : retroactive_run);
    ASSERT_TRUE(first_post->await_arrivals(1));
    std::thread second(pipeline_first ? std::function<void()>(retroactive_run) : pipeline_run);
    first_post->open();
    first.join();
    second.join();
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(retroactive_status_name(retro.status), pipeline_first ? "skipped_duplicate" : "applied");
    EXPECT_EQ(run_status("r-race", "m-race"), "ok");
  }
}

// The meeting ids the receiver was posted, each as often as it was.
std::map<std::string, int> posted_meetings(const FakeHttpServer& server, const std::string& path) {
  std::map<std::string, int> out;
  for (const FakeRequest& r : server.requests()) {
    if (r.path == path) ++out[nlohmann::json::parse(r.body)["meeting"]["id"].get<std::string>()];
  }
  return out;
}

// A run over hundreds of past meetings (more than one batch of run-log
// rows) works on one store connection and posts each matching meeting once,
// one listed twice included; run again, it posts nothing and still opens
// the store once.
TEST_F(AutomationStore, ARetroactiveRunOverManyMeetingsOpensTheStoreOnceAndPostsEachOnce) {
  RulesReceiver receiver;
  constexpr int kMeetings = 600;
  std::vector<std::string> ids;
  {
    auto tx = db::Transaction::begin(conn_);
    ASSERT_TRUE(tx);
    for (int i = 0; i < kMeetings; ++i) {
      ids.push_back(fmt::format("m{:03}", i));
      meeting(ids.back(), i % 2 == 0 ? "A社 定例" : "社内");
    }
    ASSERT_TRUE(tx->commit());
  }
  ids.push_back("m000");
  rule("r", true, "webhook", receiver.config("/hook"), R"({"conditions":[{"field":"title_contains","value":"A社"}]})");
  int opens = 0;
  const RunEnvironment counted{[&] {
                                 ++opens;
                                 return app::open_store(dir_.path());
                               },
                               nullptr};

  const RetroactiveSummary first = run_automation_retroactive(counted, "r", ids);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(first.applied, kMeetings / 2u);
  EXPECT_EQ(first.skipped, kMeetings / 2u + 1);
  EXPECT_EQ(retroactive_status_name(first.results.back().status), "skipped_duplicate");
  const auto posted = posted_meetings(receiver.server, "/hook");
  EXPECT_EQ(posted.size(), kMeetings / 2u);
  for (const auto& [id, times] : posted) EXPECT_EQ(times, 1) << id;
  auto logged = conn_.prepare("SELECT COUNT(*) FROM automation_run_log WHERE automation_rule_id = 'r' AND status = 'ok'");
  ASSERT_TRUE(logged && logged->step().value_or(false));
  EXPECT_EQ(logged->column_int(0), kMeetings / 2);
  logged->reset();

  opens = 0;
  const RetroactiveSummary second = run_automation_retroactive(counted, "r", ids);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(second.applied, 0u);
  EXPECT_EQ(receiver.posts("/hook"), kMeetings / 2u);
}

// A second run over past meetings that reaches a meeting whose run-log row
// the first run still keeps in its batch waits for that row, and does not
// post the meeting again.
TEST_F(AutomationStore, TwoRetroactiveRunsOfOneRulePostEachMeetingOnce) {
  FakeHttpServer server(4);
  testing::ScopedEnv allow;
  allow.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(server.port()));
  testing::Gate second_post;
  std::atomic<int> posts{0};
  server.on("POST", "/hook", [&](const FakeRequest&) {
    if (posts.fetch_add(1) == 1) second_post.pass();
    return FakeResponse{.status = 200, .body = "ok"};
  });
  meeting("m1");
  meeting("m2");
  rule("r", true, "webhook", nlohmann::json{{"url", server.url() + "/hook"}, {"secret", "k"}}.dump());
  RetroactiveSummary first;
  std::thread first_run([&] { first = run_automation_retroactive(env(), "r", {"m1", "m2"}); });
  // The first run has carried m1 out and is posting m2.
  ASSERT_TRUE(second_post.await_arrivals(1));
  RetroactiveSummary second;
  std::thread second_run([&] { second = run_automation_retroactive(env(), "r", {"m1"}); });
  second_post.open();
  first_run.join();
  second_run.join();
  EXPECT_EQ(posts.load(), 2);
  EXPECT_EQ(first.applied, 2u);
  ASSERT_EQ(second.results.size(), 1u);
  EXPECT_EQ(retroactive_status_name(second.results[0].status), "skipped_duplicate");
  EXPECT_EQ(run_status("r", "m1"), "ok");
  EXPECT_EQ(run_status("r", "m2"), "ok");
}

// The run reads its rule once, yet a rule switched off while the run is
// under way stops it from the next meeting on.
TEST_F(AutomationStore, ARuleSwitchedOffDuringARetroactiveRunStopsItAtTheNextMeeting) {
  FakeHttpServer server(4);
  testing::ScopedEnv allow;
  allow.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(server.port()));
  testing::Gate first_post;
  std::atomic<int> posts{0};
  server.on("POST", "/hook", [&](const FakeRequest&) {
    if (posts.fetch_add(1) == 0) first_post.pass();
    return FakeResponse{.status = 200, .body = "ok"};
  });
  meeting("m1");
  meeting("m2");
  rule("r-off", true, "webhook", nlohmann::json{{"url", server.url() + "/hook"}, {"secret", "k"}}.dump());
  RetroactiveSummary summary;
  std::thread run([&] { summary = run_automation_retroactive(env(), "r-off", {"m1", "m2"}); });
  ASSERT_TRUE(first_post.await_arrivals(1));
  ASSERT_TRUE(conn_.execute("UPDATE automation_rules SET enabled = 0 WHERE id = 'r-off'"));
  first_post.open();
  run.join();
  EXPECT_EQ(retro_statuses(summary), (std::vector<std::string>{"applied", "skipped_disabled"}));
  EXPECT_EQ(posts.load(), 1);
}

// The meeting became ready with notes stored a moment before a run over
// past meetings carried the rule out on them: the pipeline's run does not
// post those notes again. Notes stored after that run are new, and go out.
TEST_F(AutomationStore, ARetroactiveRunOnTheSameNotesKeepsThePipelineRunFromPostingAgain) {
  RulesReceiver receiver;
  meeting("m1");
  rule("r", true, "webhook", receiver.config("/hook"));
  const auto notes_stored = std::chrono::steady_clock::now();
  EXPECT_EQ(run_single_rule_for_meeting(env(), "r", "m1").status, RetroactiveStatus::Applied);
  testing::LogCapture log;
  run_action_rules_for_meeting(env(), "m1", notes_stored);
  EXPECT_EQ(receiver.posts("/hook"), 1u);
  EXPECT_TRUE(log.contains("[automation] rule 'r' already ran for m1 meanwhile; not repeated")) << log.text();

  ASSERT_TRUE(conn_.execute("UPDATE notes SET raw_json = ?1, created_at = '2025-02-01 00:00:00' WHERE meeting_id = 'm1'",
                            nlohmann::json{{"summary", "新しい要約"}}.dump()));
  run_action_rules_for_meeting(env(), "m1", std::chrono::steady_clock::now());
  EXPECT_EQ(receiver.posts("/hook"), 2u);
  // Without the time of its notes, a run posts as the run log allows.
  run_action_rules_for_meeting(env(), "m1");
  EXPECT_EQ(receiver.posts("/hook"), 3u);
}

// A store written before it kept one notes row per meeting can hold
// several; the meeting's notes are the newest, whatever order the rows were
// written in.
TEST_F(AutomationStore, TheBundleReadsTheNewestNotesRow) {
  ASSERT_TRUE(conn_.execute("DROP INDEX idx_notes_meeting_unique"));
  testing::insert_meeting_row(conn_, {.id = "m1"});
  notes("m1", "二月の要約", "2025-02-01 00:00:00");
  notes("m1", "一月の要約", "2025-01-01 00:00:00");
  notes("m1", "三月の要約", "2025-03-01 00:00:00");
  notes("m1", "去年の要約", "2024-12-01 00:00:00");
  auto bundle = load_meeting_bundle(conn_, "m1");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->notes.summary, "三月の要約");
  // Newest notes without a summary run nothing, though older ones have one.
  notes("m1", " ", "2025-04-01 00:00:00");
  EXPECT_FALSE(load_meeting_bundle(conn_, "m1"));
}

TEST_F(AutomationStore, HasEnabledRulesOfTypeIgnoresConditions) {
  rule("n", true, "insight", "{}", R"({"conditions":[{"field":"tag","value":"無い"}]})",
       R"([["notion_post","{}"]])");
  rule("s", false, "slack_post", "{}");
  EXPECT_TRUE(has_enabled_rules_of_type(dir_.path(), "notion_post"));
  EXPECT_FALSE(has_enabled_rules_of_type(dir_.path(), "slack_post"));
  EXPECT_FALSE(has_enabled_rules_of_type(dir_.path() / "missing" / "deeper", "notion_post"));
}

TEST_F(AutomationStore, RunsAreListedNewestFirstWithNamesAndAFailedRunsKind) {
  meeting("m1");
  rule("r", true, "insight", "{}");
  record_run(conn_, "r", "m1", "ok");
  ASSERT_TRUE(conn_.execute("UPDATE automation_run_log SET run_at = '2020-01-01T00:00:00+00:00'"));
  record_run(conn_, "gone", "m1", "error", ErrorKind::RateLimited);
  auto runs = list_automation_runs(conn_, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(to_json((*runs)[0]).dump(),
            nlohmann::ordered_json({{"rule_id", "gone"}, {"rule_name", ""}, {"meeting_id", "m1"},
                                    {"meeting_title", "A社 定例"}, {"run_at", (*runs)[0].run_at}, {"status", "error"},
                                    {"kind", "rate_limited"}})
                .dump());
  EXPECT_EQ((*runs)[1].rule_name, "r");
  EXPECT_TRUE(to_json((*runs)[1]).at("kind").is_null()) << "a run that did not fail has no kind";

  // A run again that goes well leaves no kind of the earlier failure.
  record_run(conn_, "gone", "m1", "ok");
  runs = list_automation_runs(conn_, 10);
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)[0].status, "ok");
  EXPECT_EQ((*runs)[0].kind, "");
}

// The run log as stores kept it before runs had kinds: the column comes
// with the next opening, a failed run kept then reads "other", and a new
// failure keeps its kind.
TEST(AutomationRunLog, AStoreFromBeforeKindsOpensWithItsRowsAndOldFailuresReadOther) {
  testing::TempDir old;
  {
    auto conn = db::Connection::open((old.path() / db::kDbFileName).string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch(R"(
      CREATE TABLE automation_run_log (id TEXT PRIMARY KEY, automation_rule_id TEXT NOT NULL, meeting_id TEXT NOT NULL,
        run_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'ok', UNIQUE(automation_rule_id, meeting_id));
      INSERT INTO automation_run_log VALUES ('run-1', 'r', 'm-old', '2025-01-01T00:00:00+00:00', 'error');
      INSERT INTO automation_run_log VALUES ('run-2', 'r', 'm-fine', '2024-01-01T00:00:00+00:00', 'ok');
    )"));
  }
  auto reopened = app::open_store(old.path());
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto runs = list_automation_runs(*reopened, 10);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].meeting_id, "m-old");
  EXPECT_EQ((*runs)[0].status, "error");
  EXPECT_EQ(to_json((*runs)[0]).at("kind"), "other");
  EXPECT_TRUE(to_json((*runs)[1]).at("kind").is_null());

  record_run(*reopened, "r", "m-old", "error", ErrorKind::KeyRefused);
  runs = list_automation_runs(*reopened, 10);
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)[0].kind, "key_refused");
}

TEST(AutomationRules, WebhookUrlsThatCarryACredentialAreKnown) {
  struct Case {
    const char* url;
    bool credential;
  } cases[] = {
      {"https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX", true},
      {"https://discord.com/api/webhooks/1234567/abcdEFGH", true},
      {"https://acme.webhook.office.com/webhookb2/x", true},
      {"https://hooks.zapier.com/hooks/catch/123/abc/", true},
      {"https://chat.googleapis.com/v1/spaces/AAA/messages?key=k&token=t", true},
      {"https://example.com/hook?token=abc", true},
      {"https://example.com/hook?x=1", true},
      {"https://user:pass@example.com/hook", true},
      {"https://apikey@example.com/hook", true},
      {"https://webhook.site/0e6f9a52-4b1c-4e8e-9d0a-2f6c1b7e5a31", true},
      {"https://example.com/hooks/a1b2c3d4e5f6g7h8i9j0", true},
      {"https://example.com/hooks/meeting-notes", false},
      {"https://example.com/hooks/meetingnotesreceiver", false},
      {"https://example.com/v2/2025-06-01/hook", false},
      {"https://h.example", false},
      {"https://hooks.slack.com/", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(webhook_url_has_credential(c.url), c.credential) << c.url;
  EXPECT_EQ(webhook_url_shown("https://user:pass@Hooks.Example:8443/a/b?token=t#f"), "https://Hooks.Example:8443/…");
  EXPECT_EQ(webhook_url_key("r1", "ref"), "automation_webhook_url.r1.ref");
}

TEST(AutomationRules, SavingMovesWebhookSecretsOutAndRefusesBadTrees) {
  std::map<std::string, std::string> stored;
  RuleSecretsSink sink{[&](std::string_view key, std::string_view secret) -> std::expected<void, std::string> {
    stored[std::string(key)] = secret;
    return {};
  }};
  AutomationRule rule{.id = "r1", .action_type = "webhook", .action_config = R"({"url":"https://h.example","secret":"a"})",
                      .actions_json = R"([{"action_type":"webhook","action_config":"{\"secret\":\"b\",\"url\":\"u\"}"}])"};
  ASSERT_TRUE(prepare_rule_for_save(rule, sink));
  // Each configuration names its secret by a reference of its own, and holds no secret.
  const auto first_ref = webhook_secret_ref(rule.action_config);
  ASSERT_TRUE(first_ref);
  EXPECT_EQ(rule.action_config, fmt::format(R"({{"secret_ref":"{}","url":"https://h.example"}})", *first_ref));
  auto chain = action_chain(rule);
  ASSERT_EQ(chain.size(), 2u);
  const auto second_ref = webhook_secret_ref(chain[1].action_config);
  ASSERT_TRUE(second_ref);
  EXPECT_NE(*first_ref, *second_ref);
  EXPECT_FALSE(nlohmann::json::parse(chain[1].action_config).contains("secret")) << rule.actions_json;
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{webhook_secret_key("r1", *first_ref), "a"},
                                                        {webhook_secret_key("r1", *second_ref), "b"}}));
  EXPECT_EQ(webhook_secret_key("r1", *first_ref), "automation_webhook_secret.r1." + *first_ref);

  // Saved again without a secret, the reference stays; with a new one, the
  // same reference takes it.
  AutomationRule again = rule;
  ASSERT_TRUE(prepare_rule_for_save(again, sink));
  EXPECT_EQ(again.action_config, rule.action_config);
  again.action_config = fmt::format(R"({{"secret":"c","secret_ref":"{}","url":"https://h.example"}})", *first_ref);
  ASSERT_TRUE(prepare_rule_for_save(again, sink));
  EXPECT_EQ(again.action_config, rule.action_config);
  EXPECT_EQ(stored[webhook_secret_key("r1", *first_ref)], "c");
  EXPECT_EQ(stored.size(), 2u);

  // A reference that is no UUID names nothing.
  EXPECT_FALSE(webhook_secret_ref(R"({"secret_ref":"../../x"})"));
  EXPECT_FALSE(webhook_secret_ref(R"({"secret_ref":5})"));

  // The secret store's names: letters, digits, '_', '-' and '.'.
  EXPECT_EQ(webhook_secret_key("50a116fe-7807-4a8f-9f70-67fb1c1dc8b2", "ref"),
            "automation_webhook_secret.50a116fe-7807-4a8f-9f70-67fb1c1dc8b2.ref");
  EXPECT_EQ(webhook_secret_key("a:b", "ref"), "automation_webhook_secret.x.613a62.ref");
  EXPECT_EQ(webhook_secret_key("a.b", "ref"), "automation_webhook_secret.x.612e62.ref");
  AutomationRule bad{.id = "r2", .conditions_json = "{\"conditions\":[{\"field\":1}]}"};
  auto refused = prepare_rule_for_save(bad, sink);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("invalid condition tree: ")) << refused.error();
  EXPECT_EQ(stored.size(), 2u);
}

}  // namespace
}  // namespace quil::automation
