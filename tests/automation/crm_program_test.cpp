// The automation's "linear_issue", "hubspot_log" and "salesforce_log"
// actions in earnest: registered by the automation's start-up wiring, they
// write through the integrations' clients to loopback stand-ins of the
// services and sum up their loops' records; and the Linear action in the
// real program: `quil --headless` with stand-ins of the notes model and of
// Linear. Pasted minutes become a ready meeting whose notes hold two action
// items; the rule's "linear_issue" action makes one issue for each,
// assigned where the owner's e-mail is a Linear user's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/actions.hpp"
#include "automation/crm_tools.hpp"
#include "faults/quil_home.hpp"
#include "integrations/hubspot.hpp"
#include "integrations/linear.hpp"
#include "integrations/salesforce.hpp"
#include "security/key_manager.hpp"
#include "support/crm_fakes.hpp"
#include "support/eventually.hpp"
#include "support/fake_llm_services.hpp"
#include "support/log_capture.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::automation {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;

std::string crm_program_notes_json() {
  return nlohmann::json{
      {"title", "来期予算の確認"},
      {"tags", {"予算"}},
      {"overview", {"来期の予算配分を確認した"}},
      {"topics", {{{"title", "予算"}, {"bullets", {"広告費を一割減らす"}}}}},
      {"decisions", {{{"content", "広告費を開発費に回す"}, {"owner", "田中"}}}},
      {"action_items",
       {{{"assignee", "Hanako@Example.com"}, {"task", "見積もりを出す"}, {"context", nullptr}, {"due", nullptr}, {"done", false}},
        {{"assignee", "佐藤"}, {"task", "支出を表にまとめる"}, {"context", nullptr}, {"due", nullptr}, {"done", false}}}}}
      .dump();
}

// A finished meeting with two attendees (one listed twice), a decision and
// two action items, one owned by a Linear user's address.
MeetingBundle crm_actions_bundle() {
  MeetingBundle b;
  b.meta.title = "定例";
  b.meta.date = "2025-05-01";
  b.notes.summary = "要約";
  b.notes.decisions = {{.content = "広告費を減らす"}};
  b.notes.action_items = {{.owner = "Hanako@Example.com ", .task = "見積もりを出す"}, {.owner = "佐藤", .task = "表にまとめる"}};
  b.match_context.attendee_emails = {"hanako@example.com", "nobody@example.com", "hanako@example.com"};
  return b;
}

class CrmActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"LINEAR_API_KEY", "HUBSPOT_TOKEN", "SALESFORCE_INSTANCE_URL", "SALESFORCE_CONSUMER_KEY",
                             "SALESFORCE_CONSUMER_SECRET"}) {
      env_.unset(name);
    }
    env_.set("QUIL_LINEAR_BASE_URL", linear_.url());
    env_.set("QUIL_HUBSPOT_BASE_URL", hubspot_.url());
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", salesforce_.host_port());
    integrations::salesforce::clear_cached_token();
  }
  void TearDown() override {
    integrations::salesforce::clear_cached_token();
  }
  ActionResult dispatch(const std::string& type, const std::string& config = "{}") {
    return dispatch_action("m1", &host_, ActionSpec{type, config}, bundle_, std::nullopt);
  }
  void store(std::string_view name, const std::string& value) { ASSERT_TRUE((*keys_.lock())->set_key(name, value)); }

  quil::testing::LinearFake linear_;
  quil::testing::HubSpotFake hubspot_;
  quil::testing::SalesforceFake salesforce_;
  quil::testing::TempDir home_;
  quil::testing::ScopedEnv env_;
  security::KeyManagerState keys_{std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>()};
  const WorkTools tools_ = WorkTools::of(crm_work_tools()).value();
  const ActionHost host_{.keys = &keys_, .tools = &tools_};
  MeetingBundle bundle_ = crm_actions_bundle();
};

TEST_F(CrmActionsTest, HubSpotAndSalesforceWriteEachFoundAttendeeAndFailOnlyWhenNothingWasWritten) {
  hubspot_.add_contact("hanako@example.com", "501");
  salesforce_.add_contact("hanako@example.com", "003A");
  store(integrations::hubspot::kHubSpotTokenSecret, hubspot_.token());
  store(integrations::salesforce::kInstanceUrlSecret, salesforce_.url());
  store(integrations::salesforce::kConsumerKeySecret, salesforce_.consumer_key());
  store(integrations::salesforce::kConsumerSecretSecret, salesforce_.consumer_secret());

  testing::LogCapture log;
  ASSERT_TRUE(dispatch("hubspot_log"));
  EXPECT_TRUE(log.contains("[automation] hubspot_log wrote 2 notes (3 emails checked) for m1")) << log.text();
  EXPECT_EQ(hubspot_.server.requests().size(), 5u) << "a search per attendee, a note per contact found";
  ASSERT_TRUE(dispatch("salesforce_log"));
  EXPECT_TRUE(log.contains("[automation] salesforce_log wrote 2 tasks (3 emails checked) for m1")) << log.text();
  EXPECT_EQ(salesforce_.server.requests().size(), 6u) << "one token, a query per attendee, a Task per contact found";
  ASSERT_EQ(salesforce_.tasks().size(), 2u);
  EXPECT_EQ(salesforce_.tasks()[0]["Description"],
            "【Quil 会議メモ】定例\n日付: 2025-05-01\n\n要約\n\n決定事項:\n- 広告費を減らす\n\n"
            "アクションアイテム:\n- 見積もりを出す\n- 表にまとめる\n\n— Quil により自動記録");

  // One written note makes the action a success; every search failing makes it fail with their texts.
  hubspot_.fail_next(FakeResponse{.status = 500, .body = "down"}, 1);
  ASSERT_TRUE(dispatch("hubspot_log"));
  hubspot_.fail_next(FakeResponse{.status = 500, .body = "down"}, 3);
  auto failed = dispatch("hubspot_log");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "hubspot_log: all writes failed: HubSpot API エラー (500): down; HubSpot API エラー (500): down; "
            "HubSpot API エラー (500): down");
  // The entries' kind is the action's: the page says the service is down.
  EXPECT_EQ(error_kind_name(failed.error().kind), "service_down");
  hubspot_.fail_next(FakeResponse{.status = 401, .body = "expired"}, 3);
  auto refused = dispatch("hubspot_log");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_kind_name(refused.error().kind), "key_refused") << refused.error();
  salesforce_.fail_next(FakeResponse{.status = 429}, 3);
  auto limited = dispatch("salesforce_log");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().text().starts_with("salesforce_log: all writes failed: Salesforce の API リクエスト上限に達しました (429)"))
      << limited.error();
  EXPECT_EQ(error_kind_name(limited.error().kind), "rate_limited");

  // Attendees without a contact are neither writes nor failures: the action wrote nothing.
  bundle_.match_context.attendee_emails = {"nobody@example.com"};
  auto none_found = dispatch("hubspot_log");
  ASSERT_TRUE(none_found);
  EXPECT_EQ(*none_found, ActionEffect::Nothing);
  bundle_.match_context.attendee_emails = {};
  auto no_one = dispatch("salesforce_log");
  ASSERT_TRUE(no_one);
  EXPECT_EQ(*no_one, ActionEffect::Nothing);
  EXPECT_TRUE(log.contains("[automation] salesforce_log: no invitee emails for m1, skipping")) << log.text();
  EXPECT_EQ(log.text().find(hubspot_.token()), std::string::npos);
  EXPECT_EQ(log.text().find(salesforce_.consumer_secret()), std::string::npos);
}

// The run log the user reads says what a HubSpot rule did: a run that found
// no contact (or had no key) wrote nothing and is logged as such, never as
// a success; one written note is a success; every write failing, an error.
TEST_F(CrmActionsTest, AHubSpotRuleThatWroteNoNoteIsLoggedAsNothingWrittenNotAsASuccess) {
  quil::testing::TempDir dir;
  db::Connection conn = quil::testing::open_store(dir.path());
  hubspot_.add_contact("hanako@example.com", "501");
  struct Case {
    const char* meeting_id;
    const char* attendees;
    bool with_token;
    int failing_requests;
    const char* status;
    const char* retroactive;
  };
  const Case cases[] = {
      {"no-contact", "nobody@example.com", true, 0, "nothing", "skipped_nothing_written"},
      {"no-attendee", "", true, 0, "nothing", "skipped_nothing_written"},
      {"no-token", "hanako@example.com", false, 0, "nothing", "skipped_nothing_written"},
      {"found", "hanako@example.com, nobody@example.com", true, 0, "ok", "applied"},
      {"down", "hanako@example.com", true, 1, "error|service_down", "error"},
  };
  ASSERT_TRUE(conn.execute(
      "INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, conditions_json, "
      "actions_json) VALUES ('crm', 'CRM', '', 1, 'hubspot_log', '{}', '', '')"));
  const RunEnvironment env{store_opener_for(dir.path()), &host_};
  auto status_of = [&](const std::string& meeting_id) {
    // A failed run keeps its kind beside its status.
    auto stmt = conn.prepare("SELECT status || COALESCE('|' || kind, '') FROM automation_run_log WHERE meeting_id = ?1");
    auto row = stmt->bind(1, meeting_id).step();
    return row && *row ? stmt->column_text(0) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meeting_id);
    quil::testing::insert_meeting_row(conn, {.id = c.meeting_id, .title = "定例"});
    const std::string meeting_id = c.meeting_id;
    ASSERT_TRUE(conn.execute("UPDATE meetings SET attendee_emails = ?1 WHERE id = ?2", std::string(c.attendees), meeting_id));
    ASSERT_TRUE(conn.execute("INSERT INTO notes (id, meeting_id, raw_json, created_at) VALUES (?1, ?1, ?2, ?3)",
                             meeting_id, nlohmann::json{{"summary", "要約"}}.dump(), std::string("2025-05-01 00:00:00")));
    if (c.with_token) {
      store(integrations::hubspot::kHubSpotTokenSecret, hubspot_.token());
    } else {
      ASSERT_TRUE((*keys_.lock())->delete_key(integrations::hubspot::kHubSpotTokenSecret));
    }
    if (c.failing_requests > 0) hubspot_.fail_next(FakeResponse{.status = 500, .body = "down"}, c.failing_requests);
    (void)run_action_rules_for_meeting(env, meeting_id);
    EXPECT_EQ(status_of(meeting_id), c.status);
    ASSERT_TRUE(conn.execute("DELETE FROM automation_run_log WHERE meeting_id = ?1", meeting_id));
    if (c.failing_requests > 0) hubspot_.fail_next(FakeResponse{.status = 500, .body = "down"}, c.failing_requests);
    EXPECT_EQ(retroactive_status_name(run_single_rule_for_meeting(env, "crm", meeting_id).status), c.retroactive);
    EXPECT_EQ(status_of(meeting_id), c.status);
  }
  EXPECT_EQ(hubspot_.notes().size(), 2u) << "one note per run of the meeting whose attendee has a contact";
}

TEST_F(CrmActionsTest, LinearMakesAnIssuePerItemAndFailsOnlyWhenNoneWasMade) {
  linear_.add_team("team-1", "Engineering", "ENG");
  linear_.add_user({"user-hanako", "Hanako", "hanako@example.com"});
  store(integrations::linear::kLinearKeySecret, linear_.key());

  auto missing = dispatch("linear_issue", R"({"team_id":"  "})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CommandError(ErrorKind::NotConfigured, "linear_issue action missing team_id in action_config"));
  EXPECT_EQ(linear_.server.requests().size(), 0u);

  testing::LogCapture log;
  ASSERT_TRUE(dispatch("linear_issue", R"({"team_id":" team-1 "})"));
  EXPECT_TRUE(log.contains("[automation] linear_issue created 2/2 issues for m1")) << log.text();
  const auto issues = linear_.issues();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0]["assigneeId"], "user-hanako");
  EXPECT_EQ(issues[0]["teamId"], "team-1");
  EXPECT_FALSE(issues[1].contains("assigneeId"));

  // A team Linear does not know: every create answers GraphQL errors with status 200.
  auto unknown = dispatch("linear_issue", R"({"team_id":"team-9"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "linear_issue: all issues failed: Entity not found: Team; Entity not found: Team");
  EXPECT_EQ(linear_.issues().size(), 2u);

  bundle_.notes.action_items.clear();
  ASSERT_TRUE(dispatch("linear_issue", R"({"team_id":"team-1"})"));
  EXPECT_TRUE(log.contains("[automation] linear_issue: no action items for m1, skipping")) << log.text();
  EXPECT_EQ(log.text().find(linear_.key()), std::string::npos);
}

TEST(CrmActionsInTheProgram, ALinearRuleMakesOneIssuePerActionItemAssignedByEmail) {
  faults::QuilHome home;
  faults::PipelineServices services;
  const std::string reply = quil::testing::openai_reply(crm_program_notes_json());
  services.notes.on("POST", "/v1/chat/completions", [reply](const FakeRequest&) { return FakeResponse{.body = reply}; });
  quil::testing::LinearFake linear;
  linear.add_team("team-1", "Engineering", "ENG");
  linear.add_user({"user-hanako", "Hanako", "hanako@example.com"});

  std::vector<std::string> env = {"HOME=" + home.home().string(), "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                  "QUIL_LINEAR_BASE_URL=" + linear.url(), "LINEAR_API_KEY=" + linear.key()};
  for (auto& e : services.env()) env.push_back(e);
  auto quil = faults::start_quil(env);
  ASSERT_TRUE(quil.app);

  const nlohmann::json rule = {
      {"id", ""},
      {"name", "予算の課題"},
      {"prompt", ""},
      {"meeting_type_filter", ""},
      {"enabled", true},
      {"action_type", "linear_issue"},
      {"action_config", nlohmann::json{{"team_id", "team-1"}}.dump()},
      {"conditions_json", nlohmann::json{{"conditions", {{{"field", "title_contains"}, {"value", "予算"}}}}}.dump()},
      {"actions_json", ""}};
  const std::string rule_id = faults::call_ok(quil, "upsert_automation_rule", {{"rule", rule}});
  ASSERT_FALSE(rule_id.empty());

  const std::string minutes =
      "2025年5月1日 定例会議\n参加者: 田中、佐藤\n来期の予算について確認した。広告費を一割減らし、"
      "開発費に回す。次回までに花子が見積もりを出す。"
      "佐藤は四半期ごとの支出を表にまとめ、来週の会議で共有する。予算の上限は据え置きとし、"
      "追加の要望は翌月の定例で改めて検討することになった。";
  const std::string meeting_id = faults::call_ok(quil, "import_pasted_text", {{"text", minutes}});
  ASSERT_FALSE(meeting_id.empty());

  auto runs_listed = [&] { return faults::call_ok(quil, "list_automation_runs", {{"limit", 50}}); };
  ASSERT_TRUE(testing::eventually([&] { return !runs_listed().empty(); }, 120s)) << quil.app->output();
  const auto runs = runs_listed();
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["rule_id"], rule_id);
  EXPECT_EQ(runs[0]["status"], "ok") << runs.dump();

  const auto issues = linear.issues();
  ASSERT_EQ(issues.size(), 2u) << quil.app->output();
  EXPECT_EQ(issues[0]["title"], "見積もりを出す");
  EXPECT_EQ(issues[0]["teamId"], "team-1");
  EXPECT_EQ(issues[0]["assigneeId"], "user-hanako");
  EXPECT_EQ(issues[0]["description"].get<std::string>().find("担当"), std::string::npos);
  EXPECT_EQ(issues[1]["title"], "支出を表にまとめる");
  EXPECT_FALSE(issues[1].contains("assigneeId"));
  EXPECT_NE(issues[1]["description"].get<std::string>().find("担当（Quil上の記録）: 佐藤"), std::string::npos);
  EXPECT_EQ(linear.count_of("users"), 1u) << "the users are listed once per run";
  EXPECT_EQ(quil.app->output().find(linear.key()), std::string::npos) << "the key never reaches the log";
}

}  // namespace
}  // namespace quil::automation
