#include "health/commands.hpp"

#include "db/db.hpp"
#include "health/health.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"

namespace quil::health {

void register_commands(shell::CommandTable& table) {
  table.at_once("health_check", [](shell::CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto& keychain = c.state<security::KeyManagerState>("keychain");
    return cmd::health_check(state, keychain);
  });
}

}  // namespace quil::health
