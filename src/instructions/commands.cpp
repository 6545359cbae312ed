#include "instructions/commands.hpp"

#include <string>

#include "command/command.hpp"
#include "db/db.hpp"
#include "instructions/instructions.hpp"

namespace quil::instructions {

void register_commands(CommandTable& table) {
  table.at_once("get_instructions", kStore,
                [](CallContext& c) { return cmd::get_instructions(c.state<db::DbState>("state")); });
  table.at_once("set_instructions", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto instructions = c.arg<std::string>("instructions");
    return cmd::set_instructions(state, instructions);
  });
}

}  // namespace quil::instructions
