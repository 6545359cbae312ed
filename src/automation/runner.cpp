#include "automation/runner.hpp"

#include <mutex>
#include <string>

#include "meetings/follow_ups.hpp"

namespace quil::automation {

namespace {

struct RunnerSlot {
  std::mutex mutex;
  std::weak_ptr<const AutomationRunner> runner;
};

RunnerSlot& runner_slot() {
  static RunnerSlot slot;
  return slot;
}

std::expected<void, CommandError> automation_rules_step(const meetings::FinishedMeeting& meeting) {
  auto runner = installed_runner();
  if (runner == nullptr) return {};
  const ActionHost host = runner->host ? runner->host() : ActionHost{};
  return run_action_rules_for_meeting(RunEnvironment{runner->open, &host}, meeting.meeting_id, meeting.notes_stored_at);
}

}  // namespace

void install_runner(const std::shared_ptr<const AutomationRunner>& runner) {
  std::scoped_lock lock(runner_slot().mutex);
  runner_slot().runner = runner;
}

std::shared_ptr<const AutomationRunner> installed_runner() {
  std::scoped_lock lock(runner_slot().mutex);
  return runner_slot().runner.lock();
}

void listen(meetings::RecordEvents&) {
  meetings::register_follow_up_step(meetings::FollowUpStep::AutomationRules, automation_rules_step);
}

}  // namespace quil::automation
