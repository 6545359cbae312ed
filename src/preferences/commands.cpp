#include "preferences/commands.hpp"

#include <string>

#include "db/db.hpp"
#include "preferences/preferences.hpp"
#include "shell/core.hpp"

namespace quil::preferences {

void register_commands(shell::CommandTable& table) {
  using shell::CallContext;
  table.at_once("get_preferences",
                [](CallContext& c) { return cmd::get_preferences(c.state<db::DbState>("state")); });
  table.at_once("update_preference", [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto [key, value] = c.args<std::string, std::string>("key", "value");
    return cmd::update_preference(state, key, value);
  });
  table.at_once("submit_autorecord_consent", [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto accept = c.arg<bool>("accept");
    return cmd::submit_autorecord_consent(state, accept);
  });
}

}  // namespace quil::preferences
