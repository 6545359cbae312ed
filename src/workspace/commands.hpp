// The local workspace administration's page commands. Each answers at once
// and touches the shared store; who acts is always the signed-in session,
// never an argument.
//
//   create_workspace {name}                     the new id; the caller owns it
//   get_workspace {id}                          the workspace (members only, as are both lists)
//   update_workspace {id, name}                 null (owner or admin)
//   list_workspaces {}                          the caller's workspaces with their role
//   cmd_list_members {workspaceId}              [member] (members.hpp)
//   cmd_update_role {workspaceId, userId, role} null
//   cmd_remove_member {workspaceId, userId}     null
//   cmd_invite_member {workspaceId, email, role}  the invitation's id
//   cmd_add_workspace_ip_allowlist {workspaceId, cidr, label?}  the entry (ip_allowlist.hpp)
//   cmd_list_workspace_ip_allowlist {workspaceId}  [entry], oldest first
//   cmd_remove_workspace_ip_allowlist {entryId}    null
#pragma once

#include "command/command.hpp"

namespace quil::workspace {

void register_commands(CommandTable& table);

}  // namespace quil::workspace
