// How the automation runs reach the application: where they open their own
// store connections (with the field key when the store is encrypted) and
// the states an action may need. The automation module's start-up step
// keeps it as the application's managed state; the follow-up step and the
// commands find it there. Safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "automation/actions.hpp"
#include "module/module.hpp"

namespace quil::automation {

struct AutomationRunner {
  StoreOpener open;
  std::function<ActionHost()> host;  // the states as they are now
};

// The "automation_rules" follow-up target, after the insights:
// run_action_rules_for_meeting for a meeting made ready here with notes
// generated here, on the follow-up lane, told when this process stored
// those notes, so a rule a run over past meetings carried out on them in
// between is not carried out twice. Nothing runs while the application
// keeps no runner.
module::FollowUpTarget automation_rules_target();

}  // namespace quil::automation
