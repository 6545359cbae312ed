// The calendar commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::calendar::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One selected calendar and one event opted out.
void seed(db::Connection& conn) {
  quil::testing::exec(conn,
                      "INSERT INTO preferences (key, value) VALUES ('calendar_selected_ids', '[\"primary\"]');"
                      "INSERT INTO calendar_event_optout (event_id, reason, decided_at) "
                      "VALUES ('ev-1', NULL, '2025-03-05T00:00:00+00:00');");
}

const quil::testing::CommandCases kCases("calendar", {
    // Calendar: settings, opt-outs and the event running now (no Google
    // account is connected here, so nothing is asked of Google)
    {"calendar_selected_ids_set", {{"values", {"primary"}}}, Answers::Null},
    {"calendar_selected_ids_get", json::object(), Answers::List},
    {"calendar_sensitive_regex_set", {{"value", "人事|評価"}}, Answers::Null},
    {"calendar_sensitive_regex_get", json::object(), Answers::Text},
    {"calendar_default_behavior_set", {{"value", "always"}}, Answers::Null},
    {"calendar_default_behavior_get", json::object(), Answers::Text},
    {"calendar_optout_ids", {{"eventIds", {"ev-1"}}}, Answers::List},
    {"calendar_set_optout", {{"eventId", "ev-1"}, {"optout", true}}, Answers::Null},
    {"calendar_get_active_event", json::object(), Answers::Null},

    // No Google account is connected here; the desktop calendar's client is
    // made at start-up, not here.
    {"calendar_get_event_context", {{"eventId", "ev-1"}}, Answers::Refusal},
    {"get_calendar_status", json::object(), Answers::Refusal},
    {"set_calendar_enabled", {{"enabled", false}}, Answers::Refusal},
    {"request_calendar_permission", json::object(), Answers::Refusal},
    {"open_calendar_privacy_settings", json::object(), Answers::Refusal},
    {"get_meeting_context", json::object(), Answers::Refusal},
    {"get_upcoming_meetings", json::object(), Answers::Refusal},
    {"get_upcoming_events", {{"minutes", 30}}, Answers::Refusal},
    {"match_calendar_to_recording", json::object(), Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::calendar::command_cases
