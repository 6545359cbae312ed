#include "preferences/commands.hpp"

#include <string>

#include "command/command.hpp"
#include "db/db.hpp"
#include "preferences/preferences.hpp"

namespace quil::preferences {

void register_commands(CommandTable& table) {
  table.at_once("get_preferences", kStore,
                [](CallContext& c) { return cmd::get_preferences(c.state<db::DbState>("state")); });
  table.at_once("update_preference", kStore | kAudit, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto [key, value] = c.args<std::string, std::string>("key", "value");
    return cmd::update_preference(state, key, value);
  });
  table.at_once("submit_autorecord_consent", kStore | kAudit, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto accept = c.arg<bool>("accept");
    return cmd::submit_autorecord_consent(state, accept);
  });
}

}  // namespace quil::preferences
