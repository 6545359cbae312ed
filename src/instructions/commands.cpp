#include "instructions/commands.hpp"

#include <string>

#include "db/db.hpp"
#include "instructions/instructions.hpp"
#include "shell/core.hpp"

namespace quil::instructions {

void register_commands(shell::CommandTable& table) {
  using shell::CallContext;
  table.at_once("get_instructions",
                [](CallContext& c) { return cmd::get_instructions(c.state<db::DbState>("state")); });
  table.at_once("set_instructions", [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto instructions = c.arg<std::string>("instructions");
    return cmd::set_instructions(state, instructions);
  });
}

}  // namespace quil::instructions
