// Two members of one team, each on a real program (`quil --headless`
// through its bridge), against one loopback backend (sign-in and the team
// tables): Ayaka publishes an enforced webhook rule to the workspace,
// Kenji's Quil mirrors it switched on and asks him to approve it; his next
// processed meeting goes out only once he has approved it with a signing
// secret of his own, and Ayaka's secret never leaves her machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "auth/session.hpp"
#include "automation/webhook.hpp"
#include "faults/quil_home.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_team_backend.hpp"
#include "support/headless_app.hpp"
#include "support/identity_fake.hpp"

namespace quil::team_automation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string shared_rule_minutes(const std::string& topic) {
  return "2026年4月1日 定例会議\n参加者: 田中、佐藤\n" + topic +
         "について確認した。広告費を一割減らし、開発費に回す。次回までに田中が見積もりを出す。"
         "佐藤は四半期ごとの支出を表にまとめ、来週の会議で共有する。予算の上限は据え置きとし、"
         "追加の要望は翌月の定例で改めて検討することになった。";
}

TEST(SharedRulesInTheProgram, AnEnforcedWebhookRuleRunsOnTheColleaguesNextMeetingOnlyAfterTheyApproveIt) {
  quil::testing::IdentityFake identity(auth::system_seconds, 3600);
  quil::testing::FakeTeamBackend team(&identity.server(), std::string(quil::testing::IdentityFake::kAnonKey));
  const std::string ayaka = identity.add_user("ayaka@example.com", "pw-ayaka");
  const std::string kenji = identity.add_user("kenji@example.com", "pw-kenji");
  team.add_workspace("ws-sales", "営業部");
  team.add_member("ws-sales", ayaka, "owner");
  team.add_member("ws-sales", kenji, "member");
  quil::testing::FakeHttpServer receiver;
  receiver.on("POST", "/meetings", quil::testing::FakeResponse{.status = 200, .body = "ok"});

  faults::QuilHome home_a;
  faults::QuilHome home_b;
  faults::PipelineServices services;
  auto env_of = [&](const faults::QuilHome& home) {
    std::vector<std::string> env = {"HOME=" + home.home().string(),
                                    "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                    "QUIL_SUPABASE_BASE_URL=" + identity.url(),
                                    "SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey),
                                    "QUIL_OUTBOUND_ALLOW_HOSTS=127.0.0.1:" + std::to_string(receiver.port())};
    for (auto& e : services.env()) env.push_back(e);
    return env;
  };
  faults::RunningQuil a = faults::start_quil(env_of(home_a));
  faults::RunningQuil b = faults::start_quil(env_of(home_b));
  ASSERT_TRUE(a.app && b.app);
  for (auto [quil, email, password] : {std::tuple{&a, "ayaka@example.com", "pw-ayaka"},
                                       std::tuple{&b, "kenji@example.com", "pw-kenji"}}) {
    const json session = faults::call_ok(*quil, "sign_in", {{"email", email}, {"password", password}});
    ASSERT_TRUE(session.is_object()) << quil->app->output();
    faults::call_ok(*quil, "set_session", {{"session", session}});
    team.add_token(session["access_token"], session["user_id"], email);
  }

  // Ayaka's rule, with her signing secret, published as enforced.
  const std::string ayakas_secret = "whsec-ayaka-program";
  const std::string rule_id = faults::call_ok(
      a, "upsert_automation_rule",
      {{"rule",
        {{"id", ""}, {"name", "会議を営業システムへ"}, {"prompt", ""}, {"meeting_type_filter", ""}, {"enabled", true},
         {"action_type", "webhook"},
         {"action_config", json{{"url", receiver.url() + "/meetings"}, {"secret", ayakas_secret}}.dump()},
         {"conditions_json", ""}, {"actions_json", ""}}}});
  ASSERT_FALSE(rule_id.empty());
  EXPECT_EQ(faults::call_ok(a, "team_share_automation_rule",
                            {{"ruleId", rule_id}, {"workspaceId", "ws-sales"}, {"scope", "enforced"}}),
            nullptr);
  const auto published = team.rows("workspace_automations");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["created_by"], ayaka);
  EXPECT_EQ(published[0].dump().find(ayakas_secret), std::string::npos) << "the publisher's secret stays hers";

  // Kenji's Quil mirrors it, switched on, and lists it for his approval.
  const json pulled = faults::call_ok(b, "team_pull_workspace_automations", {{"workspaceId", "ws-sales"}});
  ASSERT_EQ(pulled.size(), 1u) << pulled.dump();
  const json links = faults::call_ok(b, "team_list_local_rule_links", json::object());
  ASSERT_EQ(links.size(), 1u);
  const std::string mirror_id = links[0]["local_id"];
  const json rules = faults::call_ok(b, "get_automation_rules", json::object());
  const auto mirror = std::find_if(rules.begin(), rules.end(), [&](const json& r) { return r["id"] == mirror_id; });
  ASSERT_NE(mirror, rules.end()) << rules.dump();
  EXPECT_EQ((*mirror)["enabled"], true);
  EXPECT_EQ((*mirror)["name"], "会議を営業システムへ");
  const json pending = faults::call_ok(b, "automation_pending_approvals", json::object());
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["rule_id"], mirror_id);
  EXPECT_EQ(pending[0]["needs_webhook_secret"], true);

  // His next meeting is processed; the rule waits and nothing goes out.
  const std::string first = faults::call_ok(b, "import_pasted_text", {{"text", shared_rule_minutes("来期の予算")}});
  ASSERT_TRUE(testing::eventually(
      [&] { return b.app->output().find("waits for approval; skipped for " + first) != std::string::npos; }, 120s))
      << b.app->output();
  EXPECT_TRUE(receiver.requests().empty());

  // He approves it with his own secret; his next meeting goes out, signed.
  const std::string kenjis_secret = "whsec-kenji-program";
  EXPECT_EQ(faults::call_ok(b, "automation_approve_rule",
                            {{"ruleId", mirror_id}, {"fingerprint", pending[0]["fingerprint"]},
                             {"webhookSecret", kenjis_secret}}),
            nullptr);
  EXPECT_EQ(faults::call_ok(b, "automation_pending_approvals", json::object()), json::array());
  const std::string second = faults::call_ok(b, "import_pasted_text", {{"text", shared_rule_minutes("販促の予算")}});
  ASSERT_TRUE(testing::eventually([&] { return !receiver.requests().empty(); }, 120s)) << b.app->output();
  const auto posts = receiver.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(second), std::string::npos) << posts[0].body;
  EXPECT_EQ(posts[0].body.find(first), std::string::npos) << "the meeting processed before approval stays home";
  EXPECT_EQ(posts[0].header("x-signature").value_or(""), automation::sign_payload(kenjis_secret, posts[0].body));
  // The run is written to the log once its post is answered.
  const auto runs_listed = [&] { return faults::call_ok(b, "list_automation_runs", {{"limit", 10}}); };
  ASSERT_TRUE(testing::eventually([&] { return !runs_listed().empty(); }, 60s)) << b.app->output();
  const json runs = runs_listed();
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["meeting_id"], second);
  EXPECT_EQ(runs[0]["status"], "ok");

  // Neither secret reaches a log.
  for (const auto* quil : {&a, &b}) {
    const std::string output = quil->app->output();
    EXPECT_EQ(output.find(ayakas_secret), std::string::npos);
    EXPECT_EQ(output.find(kenjis_secret), std::string::npos);
  }
}

}  // namespace
}  // namespace quil::team_automation
