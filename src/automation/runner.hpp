// How the automation runs reach the application: where they open their own
// store connections (with the field key when the store is encrypted) and
// the states an action may need. Installed once by the automation module's
// start-up step; the follow-up step and the commands read it. Safe from any
// thread.
#pragma once

#include <functional>
#include <memory>

#include "automation/actions.hpp"
#include "meetings/record_events.hpp"

namespace quil::automation {

struct AutomationRunner {
  StoreOpener open;
  std::function<ActionHost()> host;  // the states as they are now
};

// Installs the process's runner, held weakly: once its owner (the
// application's managed state) drops it, runs find none again.
void install_runner(const std::shared_ptr<const AutomationRunner>& runner);
// Null before install_runner, or once its owner dropped it.
std::shared_ptr<const AutomationRunner> installed_runner();

// Registers run_action_rules_for_meeting as the sixth of a finished
// meeting's follow-up steps (meetings/follow_ups.hpp): it runs for a
// meeting made ready here with notes generated here, on the follow-up lane,
// and is told when this process stored those notes, so a rule a run over
// past meetings carried out on them in between is not carried out twice.
// Nothing runs while no runner is installed.
void listen(meetings::RecordEvents& events);

}  // namespace quil::automation
