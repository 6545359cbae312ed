// One case for every page command: a call with valid arguments and what it
// answers against the seeded store of the command table's test
// (tests/app/command_table_test.cpp); the command reference
// (docs/commands.md) is written from what the calls did. Each module's
// tests give the cases of the module's own commands, in a file beside them
// (tests/<module>/command_cases.cpp), at namespace scope:
//
//   const quil::testing::CommandCases kCases("tags", {
//       {"get_tags", json::object(), Answers::List},
//       {"delete_tag", {{"tagId", "t-none"}}, Answers::Null},
//   });
//
// with a seed when its cases need rows of their own. Lists register before
// main runs; read them from main on.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quil::testing {

// What a command answers to its case.
enum class Answers {
  Null,
  Boolean,
  Integer,  // signed or unsigned
  Float,
  Text,
  Object,
  List,       // with at least one entry: the seeded store gives every list one
  EmptyList,  // a list the seeded store has nothing for
  Refusal,    // an error with a text: the case is one the command refuses here
};

struct CommandCase {
  std::string name;
  nlohmann::json args;
  Answers answers;
};
// A case as a failing test names it: its command's name.
inline void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

// Adds a module's rows to the seeded store, on a connection with every
// module's tables, inside the transaction that adds every module's rows
// (foreign keys are checked at its end, so one module's rows may name
// another's).
using CommandCaseSeed = void (*)(db::Connection& conn);

// One module's cases.
struct CommandCaseList {
  std::string module;  // the module whose commands they are (module::Module::name)
  std::vector<CommandCase> cases;
  CommandCaseSeed seed = nullptr;
};

class CommandCases {
 public:
  // Registers the cases (and the seed) of module's commands.
  CommandCases(std::string module, std::vector<CommandCase> cases, CommandCaseSeed seed = nullptr);
};

// Every registered list, by module name, each in the order written.
const std::vector<CommandCaseList>& all_command_cases();

}  // namespace quil::testing
