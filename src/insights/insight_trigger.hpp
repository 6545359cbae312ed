// When insight rules run by themselves: once a meeting's notes are final.
// The trigger follows the meeting records' events, so every writer of notes
// reaches it (the recording pipeline, notes written again, imports, notes
// pulled from another device):
// - "meeting ready" of a meeting that has notes;
// - "notes stored" of a whole record (generated or synced) for a meeting
//   that is already ready (the pipeline stores its notes while the meeting
//   is still processing, so its run comes once, with "meeting ready");
// - never for one field edited by hand, nor for a meeting in the trash.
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

// Whether the event asks for the meeting's insight rules to run.
bool insights_due(const meetings::RecordEvent& event);

// Subscribes the trigger; answers its subscription id.
uint64_t subscribe_insight_trigger(meetings::RecordEvents& events);

// The module's listen hook: subscribe_insight_trigger.
void listen(meetings::RecordEvents& events);

}  // namespace quil::insights
