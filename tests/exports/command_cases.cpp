// The exports commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::exports::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("exports", {
    {"share_meeting_link", {{"meetingId", "m1"}}, Answers::Text},

    // m1's notes row holds no whole-notes JSON; no save dialog chose a path.
    {"export_meeting_json", {{"meetingId", "m1"}}, Answers::Refusal},
    {"export_meeting_markdown", {{"meetingId", "m1"}}, Answers::Refusal},
    {"export_meeting_to_file", {{"meetingId", "m1"}, {"format", "json"}, {"destPath", "/tmp/x.json"}}, Answers::Refusal},
    {"share_meeting_email", {{"meetingId", "m1"}, {"to", "a@example.com"}}, Answers::Refusal},
    {"share_meeting_clipboard", {{"meetingId", "m1"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::exports::command_cases
