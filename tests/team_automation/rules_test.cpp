// Automation rules published to a cloud workspace and mirrored from it,
// against the loopback team backend: what a publish sends (never a
// secret), what a pull makes of the workspace's rules, and the approval a
// mirrored rule that sends meetings out waits for before it runs.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "automation/actions.hpp"
#include "automation/approvals.hpp"
#include "automation/commands.hpp"
#include "automation/webhook.hpp"
#include "support/log_capture.hpp"
#include "team_automation/commands.hpp"
#include "team_share/team_fixture.hpp"

namespace quil::team_automation {
namespace {

using nlohmann::json;
using team_share::fixture::kUser;

constexpr const char* kRulesPath = "/rest/v1/workspace_automations";

bool is_uuid_v4(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

class SharedRulesTest : public team_share::fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    register_commands(app_.commands());
    automation::register_commands(app_.commands());
    fake_.add_member("ws-a", kUser, "admin");
  }

  void own_rule(const std::string& id, const std::string& type, const std::string& config,
                const std::string& conditions = "") {
    on_store([&](db::Connection& c) {
      ASSERT_TRUE(c.execute("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, "
                            "conditions_json) VALUES (?1, ?2, '要点をまとめる', 1, ?3, ?4, ?5)",
                            id, "ルール " + id, type, config, conditions));
    });
  }
  // A rule a colleague published to ws-a.
  void published(const std::string& id, json row) {
    row["id"] = id;
    row["workspace_id"] = "ws-a";
    if (!row.contains("name")) row["name"] = "共有ルール " + id;
    if (!row.contains("prompt")) row["prompt"] = "";
    fake_.insert_row("workspace_automations", std::move(row));
  }
  // The pull's answer, its keys in the order they were written.
  OrderedJson pull() {
    auto rows = call("team_pull_workspace_automations", {{"workspaceId", "ws-a"}});
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(OrderedJson());
  }
  std::string rules_refusal(std::string_view cmd, json args) {
    auto reply = call(cmd, std::move(args));
    if (reply) return "<succeeded: " + reply->dump() + ">";
    return reply.error().text();
  }
  // One column of the mirror of a workspace rule.
  std::string mirror(const std::string& workspace_rule_id, const std::string& column) {
    return on_store([&](db::Connection& c) {
      return quil::testing::scalar(c, "SELECT " + column + " FROM automation_rules WHERE workspace_rule_id = '" +
                                          workspace_rule_id + "'");
    });
  }
  std::string store_dump() {
    return on_store([](db::Connection& c) { return quil::testing::dump(c); });
  }
};

TEST_F(SharedRulesTest, APublishSendsWhatTheRuleDoesInKeyOrderAndNeverItsSecret) {
  own_rule("r-hook", "webhook",
           R"({"url":"https://hooks.example/in","secret_ref":"6f1c2d3e-4a5b-4c6d-8e7f-001122334455","secret":"whsec-own"})",
           "   ");
  EXPECT_EQ(call("team_share_automation_rule", {{"ruleId", "r-hook"}, {"workspaceId", "ws-a"}, {"scope", "enforced"}})
                .value(),
            nullptr);
  const auto sent = requests_to(kRulesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Prefer"), "return=minimal");
  EXPECT_EQ(sent[0].body,
            R"({"action_config":{"secret_ref":"6f1c2d3e-4a5b-4c6d-8e7f-001122334455","url":"https://hooks.example/in"},)"
            R"("action_type":"webhook","condition_json":{},"created_by":"u-ayaka","name":"ルール r-hook",)"
            R"("prompt":"要点をまとめる","scope":"enforced","workspace_id":"ws-a"})");

  // Unreadable conditions and an empty configuration go as empty objects.
  own_rule("r-odd", "insight", "", "not json");
  ASSERT_TRUE(call("team_share_automation_rule", {{"ruleId", "r-odd"}, {"workspaceId", "ws-a"}, {"scope", "shared"}}));
  const json odd = json::parse(requests_to(kRulesPath).back().body);
  EXPECT_EQ(odd["condition_json"], json::object());
  EXPECT_EQ(odd["action_config"], json::object());
  // Publishing twice asks for two rows; the published rule stays unlinked.
  ASSERT_TRUE(call("team_share_automation_rule", {{"ruleId", "r-odd"}, {"workspaceId", "ws-a"}, {"scope", "shared"}}));
  EXPECT_EQ(fake_.rows("workspace_automations").size(), 3u);
  EXPECT_EQ(call("team_list_local_rule_links").value(), json::array());
}

TEST_F(SharedRulesTest, AScopeIsExactAndARefusedPublishSaysWhy) {
  own_rule("r1", "insight", "{}");
  for (const char* scope : {"Shared", " shared", "enforced ", "ENFORCED", ""}) {
    EXPECT_EQ(rules_refusal("team_share_automation_rule", {{"ruleId", "r1"}, {"workspaceId", "ws-a"}, {"scope", scope}}),
              fmt::format("invalid scope: {} (must be \"shared\" or \"enforced\")", scope));
  }
  EXPECT_EQ(rules_refusal("team_share_automation_rule", {{"ruleId", "no-such"}, {"workspaceId", "ws-a"}, {"scope", "x"}}),
            "ルールが見つかりません: Query returned no rows");
  EXPECT_TRUE(requests_to(kRulesPath).empty());

  // A member who is not an administrator is refused by the backend.
  fake_.add_member("ws-a", kUser, "member");
  EXPECT_TRUE(rules_refusal("team_share_automation_rule", {{"ruleId", "r1"}, {"workspaceId", "ws-a"}, {"scope", "shared"}})
                  .starts_with("ワークスペースへの共有に失敗しました ("));
  EXPECT_TRUE(fake_.rows("workspace_automations").empty());

  sign_out();
  const size_t before = fake_.server().requests().size();
  EXPECT_EQ(rules_refusal("team_share_automation_rule", {{"ruleId", "r1"}, {"workspaceId", "ws-a"}, {"scope", "shared"}}),
            team_share::kSignInRequired);
  EXPECT_EQ(rules_refusal("team_pull_workspace_automations", {{"workspaceId", "ws-a"}}), team_share::kSignInRequired);
  EXPECT_EQ(fake_.server().requests().size(), before);
}

TEST_F(SharedRulesTest, APullMirrorsSharedRulesOffAndEnforcedRulesOnKeepingTheMembersOwnChoice) {
  own_rule("mine", "insight", "{}");
  published("wa-shared", {{"scope", "shared"}, {"condition_json", json::parse(R"({"op":"and", "conditions":[], "b":1})")},
                          {"action_config", json::object()}, {"extra", true}});
  published("wa-enforced", {{"scope", "enforced"}, {"action_type", "slack_post"},
                            {"action_config", {{"channel", "#sales"}}}, {"condition_json", json::object()}});
  published("wa-defaults", {{"scope", "Enforced"}, {"condition_json", nullptr}});

  const auto rows = pull();
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "name", "prompt", "condition_json", "action_type",
                                            "action_config", "scope"}));
  EXPECT_EQ(rows[2]["action_type"], "insight");
  EXPECT_EQ(rows[2]["action_config"], json::object());
  EXPECT_TRUE(rows[2]["condition_json"].is_null());
  EXPECT_EQ(requests_to(kRulesPath).back().target,
            "/rest/v1/workspace_automations?workspace_id=eq.ws-a"
            "&select=id,workspace_id,name,prompt,condition_json,action_type,action_config,scope");

  const std::string shared_id = mirror("wa-shared", "id");
  EXPECT_TRUE(is_uuid_v4(shared_id)) << shared_id;
  EXPECT_EQ(mirror("wa-shared", "enabled"), "0");
  EXPECT_EQ(mirror("wa-shared", "conditions_json"), R"({"b":1,"conditions":[],"op":"and"})");
  EXPECT_EQ(mirror("wa-shared", "meeting_type_filter"), "");
  EXPECT_EQ(mirror("wa-shared", "actions_json"), "");
  EXPECT_EQ(mirror("wa-enforced", "enabled"), "1");
  EXPECT_EQ(mirror("wa-enforced", "conditions_json"), "");
  EXPECT_EQ(mirror("wa-enforced", "action_config"), R"({"channel":"#sales"})");
  EXPECT_EQ(mirror("wa-defaults", "enabled"), "0") << "a scope in other letter case is a shared one";
  EXPECT_EQ(mirror("wa-defaults", "conditions_json"), "null");
  EXPECT_EQ(mirror("wa-defaults", "action_type"), "insight");

  // The member switches the shared rule on and the enforced one off; the
  // next pull keeps the first and switches the second on again.
  exec("UPDATE automation_rules SET enabled = 1 WHERE workspace_rule_id = 'wa-shared';"
       "UPDATE automation_rules SET enabled = 0 WHERE workspace_rule_id = 'wa-enforced';"
       "UPDATE automation_rules SET actions_json = '[]' WHERE workspace_rule_id = 'wa-shared'");
  pull();
  EXPECT_EQ(mirror("wa-shared", "id"), shared_id);
  EXPECT_EQ(mirror("wa-shared", "enabled"), "1");
  EXPECT_EQ(mirror("wa-shared", "actions_json"), "[]");
  EXPECT_EQ(mirror("wa-enforced", "enabled"), "1");

  const auto links = call("team_list_local_rule_links").value();
  ASSERT_EQ(links.size(), 3u) << links.dump();
  EXPECT_EQ(links.dump().find("\"mine\""), std::string::npos) << "the member's own rules are not links";
  EXPECT_EQ(links[0].begin().key(), "local_id");
}

TEST_F(SharedRulesTest, AnUnreadablePullMirrorsNothingAndAWithdrawnRuleIsSwitchedOffOnce) {
  fake_.set_read_answer("workspace_automations", 200,
                        R"([{"id":"wa-1","workspace_id":"ws-a","name":"n","prompt":"p","scope":"enforced"},)"
                        R"({"id":"wa-2","workspace_id":"ws-a","name":"n","prompt":null,"scope":"shared"}])");
  EXPECT_TRUE(rules_refusal("team_pull_workspace_automations", {{"workspaceId", "ws-a"}})
                  .starts_with("レスポンスのパースに失敗しました: "));
  EXPECT_EQ(call("team_list_local_rule_links").value(), json::array());
  fake_.set_read_answer("workspace_automations", 200, "[]");
  EXPECT_EQ(pull().dump(), "[]");

  fake_.set_read_answer("workspace_automations", 200,
                        R"([{"id":"wa-1","workspace_id":"ws-a","name":"n","prompt":"p","scope":"enforced"}])");
  pull();
  EXPECT_EQ(mirror("wa-1", "enabled"), "1");
  quil::testing::LogCapture log("quil::team_automation");
  fake_.set_read_answer("workspace_automations", 200, "[]");
  pull();
  EXPECT_EQ(mirror("wa-1", "enabled"), "0") << "a rule no longer published is switched off";
  EXPECT_TRUE(log.contains("workspace rule wa-1 was withdrawn from ws-a")) << log.text();
  // The member may switch the withdrawn copy on again; later pulls leave it.
  exec("UPDATE automation_rules SET enabled = 1 WHERE workspace_rule_id = 'wa-1'");
  pull();
  EXPECT_EQ(mirror("wa-1", "enabled"), "1");
  EXPECT_EQ(call("team_list_local_rule_links").value().size(), 1u) << "a withdrawn copy keeps its link";
}

// The states a rule run uses, as the application hands them over.
class ApprovedRulesTest : public SharedRulesTest {
 protected:
  void SetUp() override {
    SharedRulesTest::SetUp();
    receiver_.on("POST", "/hook", quil::testing::FakeResponse{.status = 200, .body = "ok"});
    receiver_.on("POST", "/hook-2", quil::testing::FakeResponse{.status = 200, .body = "ok"});
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(receiver_.port()));
    host_ = automation::ActionHost{&db(), &auth(), app_.try_state<security::KeyManagerState>()};
    add_meeting({.id = "m1", .title = "来期予算の確認", .date = "2026-04-01T09:30:00+00:00", .duration_sec = 1800});
    exec("INSERT INTO notes (id, meeting_id, raw_json) VALUES ('n1', 'm1', '{\"summary\":\"予算は据え置き\"}')");
  }
  // Processes m1 as the pipeline does; the posts the receiver got since.
  size_t run_and_count(const std::string& path) {
    automation::run_action_rules_for_meeting(automation::RunEnvironment{automation::store_opener_for(data_.path()), &host_},
                                             "m1");
    size_t posts = 0;
    for (const auto& r : receiver_.requests()) posts += r.path == path ? 1 : 0;
    return posts;
  }
  void publish_webhook(const std::string& path) {
    fake_.remove_rows("workspace_automations", "id", "wa-hook");
    published("wa-hook", {{"scope", "enforced"}, {"name", "予算の共有"}, {"action_type", "webhook"},
                          {"action_config", {{"url", receiver_.url() + path}, {"secret", "whsec-publisher"}}}});
  }

  quil::testing::FakeHttpServer receiver_;
  automation::ActionHost host_;
};

TEST_F(ApprovedRulesTest, AMirroredWebhookRunsOnlyAfterApprovalAgainAfterItChangesAndNotOnceWithdrawn) {
  publish_webhook("/hook");
  pull();
  ASSERT_EQ(mirror("wa-hook", "enabled"), "1");
  EXPECT_EQ(mirror("wa-hook", "action_config").find("whsec-publisher"), std::string::npos)
      << "the publisher's secret is not kept";

  // Switched on by the workspace, yet it sends nothing before approval.
  {
    quil::testing::LogCapture log("quil::automation");
    EXPECT_EQ(run_and_count("/hook"), 0u);
    EXPECT_TRUE(log.contains("[automation] rule '予算の共有' waits for approval; skipped for m1")) << log.text();
  }
  const json pending = call("automation_pending_approvals").value();
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["workspace_rule_id"], "wa-hook");
  EXPECT_EQ(pending[0]["actions"].dump(),
            json::array({{{"action_type", "webhook"}, {"destination", receiver_.url() + "/hook"}}}).dump());
  EXPECT_EQ(pending[0]["needs_webhook_secret"], true);
  const std::string rule_id = pending[0]["rule_id"];
  const std::string fingerprint = pending[0]["fingerprint"];

  // Nor does a run over past meetings carry it out.
  const auto retro = automation::run_single_rule_for_meeting(
      automation::RunEnvironment{automation::store_opener_for(data_.path()), &host_}, rule_id, "m1");
  EXPECT_EQ(retro.status, automation::RetroactiveStatus::Error);
  EXPECT_EQ(retro.detail.value_or(""), automation::kAwaitingApproval);
  EXPECT_TRUE(receiver_.requests().empty());

  EXPECT_EQ(rules_refusal("automation_approve_rule", {{"ruleId", rule_id}, {"fingerprint", fingerprint}}),
            automation::kWebhookSecretNeeded);
  EXPECT_EQ(rules_refusal("automation_approve_rule",
                          {{"ruleId", rule_id}, {"fingerprint", "0000"}, {"webhookSecret", "whsec-kenji"}}),
            "ルールの内容が変わりました。内容を確かめてからもう一度承認してください");
  EXPECT_EQ(run_and_count("/hook"), 0u);

  // Approved with this user's own secret: it runs, signed with that secret.
  EXPECT_EQ(call("automation_approve_rule",
                 {{"ruleId", rule_id}, {"fingerprint", fingerprint}, {"webhookSecret", "whsec-kenji"}})
                .value(),
            nullptr);
  EXPECT_EQ(call("automation_pending_approvals").value(), json::array());
  ASSERT_EQ(run_and_count("/hook"), 1u);
  const auto post = receiver_.requests().back();
  EXPECT_EQ(post.header("x-signature").value_or(""), automation::sign_payload("whsec-kenji", post.body));
  EXPECT_EQ(store_dump().find("whsec-kenji"), std::string::npos) << "the secret lives in the secret store only";

  // The publisher points it elsewhere: it waits for approval again.
  publish_webhook("/hook-2");
  pull();
  EXPECT_EQ(run_and_count("/hook-2"), 0u);
  EXPECT_EQ(run_and_count("/hook"), 1u);
  const json again = call("automation_pending_approvals").value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["needs_webhook_secret"], false) << "the secret given before still serves";
  ASSERT_TRUE(call("automation_approve_rule", {{"ruleId", rule_id}, {"fingerprint", again[0]["fingerprint"]}}));
  EXPECT_EQ(run_and_count("/hook-2"), 1u);

  // Withdrawn from the workspace: switched off, it runs no more.
  fake_.remove_rows("workspace_automations", "id", "wa-hook");
  pull();
  EXPECT_EQ(mirror("wa-hook", "enabled"), "0");
  EXPECT_EQ(run_and_count("/hook-2"), 1u);
  EXPECT_EQ(run_and_count("/hook"), 1u);

  // The user's own rules need no approval.
  own_rule("mine-hook", "webhook", R"({"url":"https://hooks.example/in"})");
  EXPECT_EQ(rules_refusal("automation_approve_rule", {{"ruleId", "mine-hook"}, {"fingerprint", "x"}}),
            "このルールは承認の必要がありません");
  EXPECT_EQ(rules_refusal("automation_approve_rule", {{"ruleId", "no-such"}, {"fingerprint", "x"}}),
            "ルールが見つかりません: no-such");
}

}  // namespace
}  // namespace quil::team_automation
