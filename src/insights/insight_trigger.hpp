// When insight rules run by themselves: once a meeting's notes are final.
// Every writer of notes reaches them (the recording pipeline, notes written
// again, imports, notes pulled from another device):
// - a meeting finished here (made ready with notes generated here: the
//   pipeline stores its notes while the meeting is still processing) runs
//   them as its follow-up target "insights" (after the Notion rows,
//   meetings/follow_ups.hpp);
// - "notes stored" of a whole record (generated or synced) for a meeting
//   that is already ready runs them on the runner's own task;
// - never for one field edited by hand, nor for a meeting in the trash, nor
//   for a meeting made ready without new notes.
//
// The runs themselves go to the runner the application keeps as managed
// state; without one (tests of other features, quil-mcp) nothing runs.
// Everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "insights/generation.hpp"
#include "meetings/record_events.hpp"
#include "module/module.hpp"

namespace quil::insights {

// Where the runs go: spawn starts a task without waiting for it (a run
// waits on the model services, never on the writer's thread); run is what
// each task hands to generate_insights_for_meeting.
struct InsightRunner {
  std::function<void(std::function<void()>)> spawn;
  InsightRun run;
};

// Whether the event asks for the meeting's insight rules to run on the
// runner's own task (the second case above).
bool insights_due(const meetings::RecordEvent& event);

// The second case above for one runner: subscribed to events while this
// lives, and never running after the runner's owner dropped it.
class InsightTrigger {
 public:
  InsightTrigger(meetings::RecordEvents& events, const std::shared_ptr<const InsightRunner>& runner);
  ~InsightTrigger();
  InsightTrigger(const InsightTrigger&) = delete;
  InsightTrigger& operator=(const InsightTrigger&) = delete;

 private:
  meetings::RecordEvents& events_;
  uint64_t subscription_ = 0;
};

// The first case above: the runs of the application's InsightRunner state.
module::FollowUpTarget insights_target();

}  // namespace quil::insights
