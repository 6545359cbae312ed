#include "replacements/commands.hpp"

#include <string>

#include "db/db.hpp"
#include "replacements/replacements.hpp"
#include "shell/core.hpp"

namespace quil::replacements {

void register_commands(shell::CommandTable& table) {
  using shell::CallContext;
  table.at_once("get_replacements",
                [](CallContext& c) { return cmd::get_replacements(c.state<db::DbState>("state")); });
  table.at_once("add_replacement", [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto [trigger, replacement] = c.args<std::string, std::string>("trigger", "replacement");
    return cmd::add_replacement(state, trigger, replacement);
  });
  table.at_once("delete_replacement", [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto id = c.arg<int64_t>("id");
    return cmd::delete_replacement(state, id);
  });
}

}  // namespace quil::replacements
