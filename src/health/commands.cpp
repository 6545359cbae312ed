#include "health/commands.hpp"

#include "command/command.hpp"
#include "db/db.hpp"
#include "health/health.hpp"
#include "security/key_manager.hpp"

namespace quil::health {

void register_commands(CommandTable& table) {
  table.at_once("health_check", kStore | kSecrets, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto& keychain = c.state<security::KeyManagerState>("keychain");
    return cmd::health_check(state, keychain);
  });
}

}  // namespace quil::health
