// When insight rules run by themselves: once a meeting's notes are final.
// Every writer of notes reaches them (the recording pipeline, notes written
// again, imports, notes pulled from another device):
// - a meeting finished here (made ready with notes generated here: the
//   pipeline stores its notes while the meeting is still processing) runs
//   them as the fifth of its follow-up steps (meetings/follow_ups.hpp);
// - "notes stored" of a whole record (generated or synced) for a meeting
//   that is already ready runs them on the runner's own task;
// - never for one field edited by hand, nor for a meeting in the trash, nor
//   for a meeting made ready without new notes.
//
// The runs themselves go to the runner the application installs; without
// one (tests of other features, quil-mcp) the trigger does nothing.
// Everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "insights/generation.hpp"
#include "meetings/record_events.hpp"

namespace quil::insights {

// Where the runs go: spawn starts a task without waiting for it (a run
// waits on the model services, never on the writer's thread); run is what
// each task hands to generate_insights_for_meeting.
struct InsightRunner {
  std::function<void(std::function<void()>)> spawn;
  InsightRun run;
};

// Installs the process's runner, held weakly: once the owner drops it the
// trigger goes quiet again. Null uninstalls.
void install_insight_runner(const std::shared_ptr<const InsightRunner>& runner);

// Whether the event asks for the meeting's insight rules to run on the
// runner's own task (the second case above).
bool insights_due(const meetings::RecordEvent& event);

// Subscribes the trigger; answers its subscription id.
uint64_t subscribe_insight_trigger(meetings::RecordEvents& events);

// The module's listen hook: subscribe_insight_trigger, and the follow-up
// step.
void listen(meetings::RecordEvents& events);

}  // namespace quil::insights
