// The company e-mail domain commands. Each runs by itself on the task
// runtime (they wait on the backend) and acts as the signed-in session.
//
//   team_add_domain {workspaceId, domain}  null (domains.hpp)
//   team_list_domains {workspaceId}        [domain], oldest registration first
//   team_remove_domain {domainId}          null
#pragma once

#include "command/command.hpp"

namespace quil::team_domains {

void register_commands(CommandTable& table);

}  // namespace quil::team_domains
