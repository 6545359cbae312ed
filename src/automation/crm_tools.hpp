// The work-tool actions that write per contact or per item: "linear_issue"
// (one Linear issue per action item), "hubspot_log" (a note on each
// attendee's HubSpot contact) and "salesforce_log" (a completed Task on each
// attendee's Salesforce Contact), made by the integrations' clients.
//
// Each action builds its client afresh from the secret store for every run.
// Its outcome follows from the loop's records: written when at least one
// write went through; nothing written when no entry was written and none
// failed (no attendee has a contact, no action item; also without a key);
// failed, with the entries' errors joined, when every write failed. Safe
// from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "automation/tools.hpp"
#include "integrations/work_tool_loop.hpp"
#include "util/guarded.hpp"

namespace quil::automation {

// "linear_issue", "hubspot_log" and "salesforce_log" as work tools; the
// host's secret store (may be null: environment only) is read at each run,
// its lock released before any request.
std::vector<module::WorkTool> crm_work_tools();

// The invitee e-mails of a meeting: the attendee e-mails that contain "@",
// in stored order, duplicates kept.
std::vector<std::string> invitee_emails(const MatchContext& context);

// The summary rule of the two CRM actions over their loop's records.
ActionResult crm_outcome(const std::vector<integrations::ContactLogOutcome>& records, std::string_view action,
                         std::string_view written_noun, std::string_view meeting_id);

}  // namespace quil::automation
