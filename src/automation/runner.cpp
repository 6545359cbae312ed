#include "automation/runner.hpp"

#include <string>

#include "meetings/follow_ups.hpp"

namespace quil::automation {

namespace {

std::expected<void, CommandError> automation_rules_step(const module::FollowUpCall& call,
                                                        const meetings::FinishedMeeting& meeting) {
  const auto* runner = call.host.states().find<AutomationRunner>();
  if (runner == nullptr) return {};
  const ActionHost host = runner->host ? runner->host() : ActionHost{};
  return run_action_rules_for_meeting(RunEnvironment{runner->open, &host}, meeting.meeting_id, meeting.notes_stored_at);
}

}  // namespace

module::FollowUpTarget automation_rules_target() {
  return {.id = "automation_rules", .name = "automation rules", .after = {"insights"}, .run = automation_rules_step};
}

}  // namespace quil::automation
