#include "insights/insight_trigger.hpp"

#include <mutex>
#include <string>

#include "meetings/follow_ups.hpp"
#include "util/log.hpp"

namespace quil::insights {
namespace {

struct InstalledInsightRunner {
  std::mutex mutex;
  std::weak_ptr<const InsightRunner> runner;
};

InstalledInsightRunner& installed_insight_runner() {
  static InstalledInsightRunner slot;
  return slot;
}

std::shared_ptr<const InsightRunner> current_insight_runner() {
  InstalledInsightRunner& slot = installed_insight_runner();
  std::lock_guard lock(slot.mutex);
  return slot.runner.lock();
}

// One run with its log line: the number of rows, or the failure.
std::expected<void, CommandError> run_insights_logged(const InsightRunner& runner, const std::string& meeting_id) {
  auto count = generate_insights_for_meeting(runner.run, meeting_id);
  if (!count) {
    util::logger("quil::insight")->warn("[insight] generation failed for {}: {}", meeting_id, count.error());
    return std::unexpected(count.error());
  }
  if (*count > 0) util::logger("quil::insight")->info("[insight] generated {} insight row(s) for {}", *count, meeting_id);
  return {};
}

void run_insights_in_background(const std::shared_ptr<const InsightRunner>& runner, const std::string& meeting_id) {
  runner->spawn([weak = std::weak_ptr<const InsightRunner>(runner), meeting_id] {
    if (auto held = weak.lock()) (void)run_insights_logged(*held, meeting_id);
  });
}

}  // namespace

void install_insight_runner(const std::shared_ptr<const InsightRunner>& runner) {
  InstalledInsightRunner& slot = installed_insight_runner();
  std::lock_guard lock(slot.mutex);
  slot.runner = runner;
}

bool insights_due(const meetings::RecordEvent& event) {
  const meetings::MeetingView& view = event.view;
  if (!view.exists || view.in_trash()) return false;
  return event.change == meetings::RecordChange::NotesStored && event.origin != meetings::NotesOrigin::Edited &&
         view.status == "ready";
}

uint64_t subscribe_insight_trigger(meetings::RecordEvents& events) {
  return events.subscribe("insight rules", [](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
    if (!insights_due(e)) return {};
    if (auto runner = current_insight_runner()) run_insights_in_background(runner, e.meeting_id);
    return {};
  });
}

void listen(meetings::RecordEvents& events) {
  (void)subscribe_insight_trigger(events);
  meetings::register_follow_up_step(meetings::FollowUpStep::Insights,
                                    [](const meetings::FinishedMeeting& meeting) -> std::expected<void, CommandError> {
                                      auto runner = current_insight_runner();
                                      if (runner == nullptr) return {};
                                      return run_insights_logged(*runner, meeting.meeting_id);
                                    });
}

}  // namespace quil::insights
