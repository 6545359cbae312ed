// The Linear action in the real program: `quil --headless` with loopback
// stand-ins of the notes model and of Linear. Pasted minutes become a ready
// meeting whose notes hold two action items; the rule's "linear_issue"
// action makes one issue for each, assigned where the owner's e-mail is a
// Linear user's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "faults/quil_home.hpp"
#include "support/crm_fakes.hpp"
#include "support/eventually.hpp"
#include "support/fake_llm_services.hpp"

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
