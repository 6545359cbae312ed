#include "workspace/module.hpp"

#include "workspace/commands.hpp"
#include "workspace/schema.hpp"

namespace quil::workspace {

module::Module descriptor() {
  return {.name = "workspace",
          .tables = {"workspaces", "workspace_members", "workspace_invites", "workspace_ip_allowlist"},
          .create_tables = create_tables,
          .commands = {register_commands}};
}

}  // namespace quil::workspace
