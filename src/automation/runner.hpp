// How the automation runs reach the application: where they open their own
// store connections (with the field key when the store is encrypted), the
// states an action may need, and the task runtime they run on. Installed
// once by the automation module's start-up step; the record-event listener
// and the commands read it. Safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "automation/actions.hpp"
#include "meetings/record_events.hpp"

namespace quil::automation {

struct AutomationRunner {
  StoreOpener open;
  std::function<ActionHost()> host;                      // the states as they are now
  std::function<void(std::function<void()>)> spawn_long;  // detached, never awaited
};

void install_runner(std::shared_ptr<const AutomationRunner> runner);
// Null before install_runner.
std::shared_ptr<const AutomationRunner> installed_runner();

// On "meeting ready" of a meeting with notes outside the trash, made ready
// on this device (not by device sync): starts
// run_action_rules_for_meeting on the runner's task runtime and returns at
// once; nothing when no runner is installed. The run is told when this
// process stored the notes the meeting became ready with ("notes stored"
// of generated notes), so a rule a run over past meetings carried out on
// those notes in between is not carried out twice.
void listen(meetings::RecordEvents& events);

}  // namespace quil::automation
