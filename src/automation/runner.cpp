#include "automation/runner.hpp"

#include <mutex>

namespace quil::automation {

namespace {

struct RunnerSlot {
  std::mutex mutex;
  std::shared_ptr<const AutomationRunner> runner;
};

RunnerSlot& runner_slot() {
  static RunnerSlot slot;
  return slot;
}

}  // namespace

void install_runner(std::shared_ptr<const AutomationRunner> runner) {
  std::scoped_lock lock(runner_slot().mutex);
  runner_slot().runner = std::move(runner);
}

std::shared_ptr<const AutomationRunner> installed_runner() {
  std::scoped_lock lock(runner_slot().mutex);
  return runner_slot().runner;
}

void listen(meetings::RecordEvents& events) {
  events.subscribe("automation rules", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (e.change != meetings::RecordChange::MeetingReady || !e.view.has_notes || e.view.in_trash()) return {};
    // A meeting another device made ready had its rules run there.
    if (e.origin == meetings::NotesOrigin::Synced) return {};
    auto runner = installed_runner();
    if (runner == nullptr) return {};
    // The writer is the pipeline, mid-run: the rules run on their own task
    // and connections, never on the writer's.
    runner->spawn_long([runner, meeting_id = e.meeting_id] {
      const ActionHost host = runner->host ? runner->host() : ActionHost{};
      run_action_rules_for_meeting(RunEnvironment{runner->open, &host}, meeting_id);
    });
    return {};
  });
}

}  // namespace quil::automation
