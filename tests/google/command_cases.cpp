// The google commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::google::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("google", {
    // Google accounts (none linked)
    {"google_calendar_status", json::object(), Answers::Object},
    {"google_calendar_disable_gmail", {{"email", "a@example.com"}}, Answers::Object},
    {"google_calendar_disconnect", {{"email", "a@example.com"}}, Answers::Object},

    // No Google account is linked and no OAuth client id is set.
    {"google_calendar_enable_gmail", {{"email", "a@example.com"}}, Answers::Refusal},
    {"google_calendar_connect", json::object(), Answers::Refusal},
    {"list_google_calendars", json::object(), Answers::Refusal},
    {"google_calendar_events", {{"hours", 72}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::google::command_cases
