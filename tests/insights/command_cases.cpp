// The insights commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::insights::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One suggestion and one result of the automation cases' rule-1 on m1.
void seed(db::Connection& conn) {
  quil::testing::exec(
      conn,
      "INSERT INTO suggestions (id, suggestion_type, content, created_at) "
      "VALUES ('s1', 'pre_meeting', '前回の定例から1件', '2025-03-04T00:00:00+00:00');"
      "INSERT INTO insight_results (id, automation_rule_id, meeting_id, items_json, generated_at) "
      "VALUES ('ir1', 'rule-1', 'm1', '[\"予算は据え置き\"]', '2025-03-04T11:00:00+00:00');");
}

const quil::testing::CommandCases kCases("insights", {
    // Insights and the decision log: the automation cases seed rule-1; one
    // result and one suggestion are seeded here.
    {"get_automation_rules", json::object(), Answers::List},
    {"toggle_automation_rule", {{"id", "rule-1"}, {"enabled", false}}, Answers::Null},
    {"upsert_automation_rule",
     {{"rule", {{"id", ""}, {"name", "予算"}, {"prompt", "予算は?"}, {"meeting_type_filter", ""}, {"enabled", true}}}},
     Answers::Text},
    {"get_insight_results", json::object(), Answers::List},
    {"decision_log_list_all", json::object(), Answers::Object},
    {"decision_log_stats", json::object(), Answers::Object},
    {"decision_log_detect_conflicts", json::object(), Answers::Object},
    {"generate_pre_meeting_suggestions", {{"meetingTitle", "定例"}, {"participants", json::array()}}, Answers::List},
    {"get_suggestions", json::object(), Answers::List},
    {"dismiss_suggestion", {{"id", "s1"}}, Answers::Null},

    // No language-model key here: the agent's runtime is not managed.
    {"agent_weekly_review", {{"userId", "u"}}, Answers::Refusal},
    {"agent_morning_brief", {{"userId", "u"}}, Answers::Refusal},
    {"agent_post_meeting_actions", {{"userId", "u"}, {"meetingId", "m1"}}, Answers::Refusal},
    {"agent_smart_search", {{"userId", "u"}, {"query", "予算"}}, Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::insights::command_cases
