// The page commands of the workflow cards, by name:
//   workflow_get_cards_for_meeting {meetingId} -> [card] (cards.hpp)
//   workflow_execute_action_items, workflow_execute_decisions_to_db,
//   workflow_execute_slack_share, workflow_execute_monthly_update
//   (card_runs.hpp)
//   workflow_build_ics {meetingId} -> iCalendar text (invitation.hpp)
//   workflow_execute_followup_email_draft, followup_create_gmail_draft
//   (followup_commands.hpp)
//   recurring_check_pattern, recurring_record_approval,
//   recurring_record_rejection, recurring_set_auto_approve,
//   recurring_delete_pattern, recurring_list_active (recurring.hpp)
#pragma once

#include <functional>

#include "db/db.hpp"

namespace quil {
class CommandTable;
}

namespace quil::workflow {

// What the commands need of the running application; start-up manages it.
struct WorkflowRuntime {
  // A connection of a command's own (with the field key when encryption is on).
  std::function<db::Result<db::Connection>()> open;
};

void register_commands(CommandTable& table);

}  // namespace quil::workflow
