#include "insights/insight_trigger.hpp"

#include <string>

#include "meetings/follow_ups.hpp"
#include "util/log.hpp"

namespace quil::insights {
namespace {

// One run with its log line: the number of rows, or the failure.
std::expected<void, CommandError> run_insights_logged(const InsightRunner& runner, const std::string& meeting_id) {
  auto count = generate_insights_for_meeting(runner.run, meeting_id);
  if (!count) {
    util::logger("quil::insight")->warn("[insight] generation failed for {}: {}", meeting_id, count.error().text());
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

bool insights_due(const meetings::RecordEvent& event) {
  const meetings::MeetingView& view = event.view;
  if (!view.exists || view.in_trash()) return false;
  return event.change == meetings::RecordChange::NotesStored && event.origin != meetings::NotesOrigin::Edited &&
         view.status == "ready";
}

InsightTrigger::InsightTrigger(meetings::RecordEvents& events, const std::shared_ptr<const InsightRunner>& runner)
    : events_(events) {
  subscription_ = events.subscribe(
      "insight rules", [weak = std::weak_ptr<const InsightRunner>(runner)](
                           const meetings::RecordEvent& e) -> std::expected<void, std::string> {
        if (!insights_due(e)) return {};
        if (auto held = weak.lock()) run_insights_in_background(held, e.meeting_id);
        return {};
      });
}

InsightTrigger::~InsightTrigger() { events_.unsubscribe(subscription_); }

module::FollowUpTarget insights_target() {
  return {.id = "insights",
          .name = "insights",
          .after = {"notion_action_items"},
          .run = [](const module::FollowUpCall& call,
                    const meetings::FinishedMeeting& meeting) -> std::expected<void, CommandError> {
            const auto* runner = call.host.states().find<InsightRunner>();
            if (runner == nullptr) return {};
            return run_insights_logged(*runner, meeting.meeting_id);
          }};
}

}  // namespace quil::insights
