#include "replacements/commands.hpp"

#include <string>

#include "command/command.hpp"
#include "db/db.hpp"
#include "replacements/replacements.hpp"

namespace quil::replacements {

void register_commands(CommandTable& table) {
  table.at_once("get_replacements", kStore,
                [](CallContext& c) { return cmd::get_replacements(c.state<db::DbState>("state")); });
  table.at_once("add_replacement", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto [trigger, replacement] = c.args<std::string, std::string>("trigger", "replacement");
    return cmd::add_replacement(state, trigger, replacement);
  });
  table.at_once("delete_replacement", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto id = c.arg<int64_t>("id");
    return cmd::delete_replacement(state, id);
  });
}

}  // namespace quil::replacements
