// The workflow commands' cases for the command table's test
// (support/command_cases.hpp).
#include <gtest/gtest.h>

#include "support/command_cases.hpp"
#include "support/sql.hpp"
#include "workflow/recurring.hpp"

namespace quil::workflow::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One recurring pattern.
void seed(db::Connection& conn) {
  ASSERT_TRUE(create_recurring_table(conn));
  quil::testing::exec(conn,
                      "INSERT INTO recurring_workflow_patterns VALUES ('p1', '予算', 1, 0, '2025-03-04T00:00:00+00:00', "
                      "'2025-03-04T00:00:00+00:00')");
}

const quil::testing::CommandCases kCases("workflow", {
    // The follow-up cards of m-prev (its notes record is whole), the invitation
    // of m1's next meeting, and the recurring patterns (one is seeded).
    {"workflow_get_cards_for_meeting", {{"meetingId", "m-prev"}}, Answers::List},
    {"workflow_build_ics", {{"meetingId", "m1"}}, Answers::Text},
    {"recurring_check_pattern", {{"meetingTitle", "予算会議"}, {"participants", json::array()}, {"cardKinds", {"action_items"}}},
     Answers::Object},
    {"recurring_record_approval",
     {{"payload", {{"meeting_title", "予算会議"}, {"participants", json::array()}, {"card_kinds", {"action_items"}}}}},
     Answers::Object},
    {"recurring_record_rejection",
     {{"meetingTitle", "予算会議"}, {"participants", json::array()}, {"cardKinds", {"action_items"}}}, Answers::Null},
    {"recurring_set_auto_approve", {{"patternHash", "p1"}, {"enabled", true}}, Answers::Null},
    {"recurring_delete_pattern", {{"patternHash", "p1"}}, Answers::Null},
    {"recurring_list_active", json::object(), Answers::List},

    // The workflow cards: Notion, Anthropic and the Gmail draft (not in this build) are not there.
    {"workflow_execute_action_items", {{"meetingId", "m1"}}, Answers::Refusal},
    {"workflow_execute_decisions_to_db", {{"meetingId", "m1"}}, Answers::Refusal},
    {"workflow_execute_slack_share", {{"meetingId", "m1"}}, Answers::Refusal},
    {"workflow_execute_monthly_update", {{"meetingId", "m1"}, {"targetDocId", "d"}, {"filterSource", nullptr}},
     Answers::Refusal},
    {"workflow_execute_followup_email_draft", {{"meetingId", "m1"}}, Answers::Refusal},
    {"followup_create_gmail_draft", {{"meetingId", "m1"}}, Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::workflow::command_cases
