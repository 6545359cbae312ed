#include "workspace/module.hpp"

#include "workspace/commands.hpp"

namespace quil::workspace {

module::Module descriptor() {
  return {.name = "workspace",
          .tables = {"workspaces", "workspace_members", "workspace_invites", "workspace_ip_allowlist"},
          .commands = {register_commands}};
}

}  // namespace quil::workspace
