#include "automation/runner.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

// When this process last stored generated notes for each meeting that has
// not become ready with them yet.
struct NotesStoredTimes {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> at;
};

NotesStoredTimes& notes_stored_times() {
  static NotesStoredTimes times;
  return times;
}

void note_notes_stored(const std::string& meeting_id) {
  NotesStoredTimes& times = notes_stored_times();
  std::scoped_lock lock(times.mutex);
  times.at.insert_or_assign(meeting_id, std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> take_notes_stored(std::string_view meeting_id) {
  NotesStoredTimes& times = notes_stored_times();
  std::scoped_lock lock(times.mutex);
  auto it = times.at.find(meeting_id);
  if (it == times.at.end()) return std::nullopt;
  const auto when = it->second;
  times.at.erase(it);
  return when;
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
    if (e.change == meetings::RecordChange::NotesStored) {
      if (e.origin == meetings::NotesOrigin::Generated) note_notes_stored(e.meeting_id);
      return {};
    }
    if (e.change == meetings::RecordChange::Deleted) {
      (void)take_notes_stored(e.meeting_id);
      return {};
    }
    if (e.change != meetings::RecordChange::MeetingReady) return {};
    // The notes it becomes ready with, when this process stored them.
    const auto notes_stored_at = take_notes_stored(e.meeting_id);
    if (!e.view.has_notes || e.view.in_trash()) return {};
    // A meeting another device made ready had its rules run there.
    if (e.origin == meetings::NotesOrigin::Synced) return {};
    auto runner = installed_runner();
    if (runner == nullptr) return {};
    // The writer is the pipeline, mid-run: the rules run on their own task
    // and connections, never on the writer's.
    runner->spawn_long([runner, meeting_id = e.meeting_id, notes_stored_at] {
      const ActionHost host = runner->host ? runner->host() : ActionHost{};
      run_action_rules_for_meeting(RunEnvironment{runner->open, &host}, meeting_id, notes_stored_at);
    });
    return {};
  });
}

}  // namespace quil::automation
