// The share commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::share::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("share", {
    // Nobody is signed in here.
    {"share_link_publish", {{"meetingId", "m1"}}, Answers::Refusal},
    {"share_link_list", {{"meetingId", "m1"}}, Answers::Refusal},
    {"share_link_revoke", {{"token", "t"}}, Answers::Refusal},

    // No clipboard without a desktop.
    {"copy_to_clipboard", {{"text", "https://quil.app/s/x"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::share::command_cases
