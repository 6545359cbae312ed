// Every command called with its case (support/command_cases.hpp) against the
// seeded store, once per test program, and what the calls did: the answer,
// where it was made, the arguments read, the events sent. The command
// table's test checks the runs; the command reference is written from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "support/command_cases.hpp"

namespace quil::app::testing {

// One call and what it did.
struct CommandCall {
  nlohmann::json args;
  bool served = false;
  std::optional<Reply> reply;  // nullopt: never answered
  bool from_task = false;      // answered on another thread than the caller's
  bool store_changed = false;  // another connection saw the store change meanwhile
  // The statements left half-read on the shared connection after it, or
  // the error of a lock it broke.
  std::vector<std::string> store_left;
};

// An argument a call read (command/command.hpp: ArgumentRead).
struct ReadArgument {
  std::string key;
  std::string type;
  bool required = true;
  bool own_decoder = false;
};

struct CommandRun {
  std::string module;  // whose list the case is in
  quil::testing::CommandCase with;
  CommandCall call;  // with the case's arguments
  // With every argument the first call read made wrong: a required one left
  // out, an optional one given a value no argument type takes. Made only
  // when the first call read an argument.
  std::optional<CommandCall> wrong_call;
  // What the calls read, each key once, in the order first read.
  std::vector<ReadArgument> arguments;
  // The names of the events sent while the calls ran, sorted, each once.
  std::vector<std::string> events;
};

// The run of the case named name (made at the first ask, then kept). The
// cases a command refuses all run at the first ask for one of them, one
// after another in one application; every other case runs in an
// application of its own. Null when no case has that name.
const CommandRun* command_run(const std::string& name);

}  // namespace quil::app::testing
