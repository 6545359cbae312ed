// The shared automation rule commands; who acts is the signed-in session.
//
//   team_share_automation_rule {ruleId, workspaceId, scope}  null (rules.hpp)
//   team_pull_workspace_automations {workspaceId}  [workspace rule], each mirrored here
//   team_list_local_rule_links {}                  [{"local_id","workspace_rule_id"}]
//
// The first two wait on the backend and run by themselves on the task
// runtime; the link list answers at once.
#pragma once

#include "command/command.hpp"

namespace quil::team_automation {

void register_commands(CommandTable& table);

}  // namespace quil::team_automation
