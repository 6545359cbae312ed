// The team_domains commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::team_domains::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("team_domains", {
    // Nobody is signed in to a configured backend here.
    {"team_add_domain", {{"workspaceId", "w1"}, {"domain", "example.co.jp"}}, Answers::Refusal},
    {"team_list_domains", {{"workspaceId", "w1"}}, Answers::Refusal},
    {"team_remove_domain", {{"domainId", "d1"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::team_domains::command_cases
