// The team_automation commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::team_automation::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("team_automation", {
    // The automation cases seed a rule mirrored from a workspace.
    {"team_list_local_rule_links", json::object(), Answers::List},

    // Nobody is signed in to a configured backend here.
    {"team_share_automation_rule", {{"ruleId", "rule-1"}, {"workspaceId", "w1"}, {"scope", "shared"}},
     Answers::Refusal},
    {"team_pull_workspace_automations", {{"workspaceId", "w1"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::team_automation::command_cases
