// The detection commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::detection::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One application left out of the detection.
void seed(db::Connection& conn) {
  quil::testing::exec(conn, "INSERT INTO preferences (key, value) VALUES ('meeting_detect_excluded', '[\"Zoom\"]');");
}

const quil::testing::CommandCases kCases("detection", {
    // Meeting detection
    {"meeting_detect_known_targets", json::object(), Answers::List},
    {"meeting_detect_excluded_get", json::object(), Answers::List},
    {"meeting_detect_excluded_set", {{"values", {"Firefox"}}}, Answers::Null},
    {"meeting_detect_decline_event", {{"eventId", "ev-1"}}, Answers::Null},
    {"start_app_monitor", json::object(), Answers::Null},
    {"is_meeting_app_running", json::object(), Answers::Boolean},
}, seed);

}  // namespace
}  // namespace quil::detection::command_cases
