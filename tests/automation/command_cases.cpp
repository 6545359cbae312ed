// The automation commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::automation::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// Two rules: one the insights' cases read too, and one mirrored from a
// workspace that waits for approval; one run of the first on m1.
void seed(db::Connection& conn) {
  quil::testing::exec(
      conn,
      "INSERT INTO automation_rules (id, name, prompt, enabled) VALUES ('rule-1', '予算', '予算は?', 1);"
      "INSERT INTO automation_run_log (id, automation_rule_id, meeting_id, run_at, status) "
      "VALUES ('run-1', 'rule-1', 'm1', '2025-03-04T11:00:00+00:00', 'ok');"
      "INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, workspace_rule_id) "
      "VALUES ('rule-mirror', '共有の通知', '', 0, 'webhook', '{\"url\":\"https://hooks.example.com/x\"}', 'wr-1');");
}

const quil::testing::CommandCases kCases("automation", {
    {"generate_webhook_secret", json::object(), Answers::Text},
    {"list_automation_runs", {{"limit", 10}}, Answers::List},
    {"run_automation_retroactive", {{"ruleId", "no-rule"}, {"meetingIds", json::array()}}, Answers::Object},
    // The mirrored webhook rule waits for approval.
    {"automation_pending_approvals", json::object(), Answers::List},

    // A loopback receiver is refused before anything is sent.
    {"automation_test_webhook", {{"url", "http://127.0.0.1:9/hook"}, {"secret", "s"}}, Answers::Refusal},
    // An approval of what the rule no longer is.
    {"automation_approve_rule", {{"ruleId", "rule-mirror"}, {"fingerprint", "old"}}, Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::automation::command_cases
