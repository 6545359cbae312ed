// Every registered command, called once with its case (each module's tests
// give one per command: support/command_cases.hpp) against a seeded store:
// each answers a value of the shape its case says, or refuses with a text,
// off the caller's thread; a command that declares it touches nothing
// leaves the store as it was; and a call with wrong arguments is refused as
// invalid input. What each answer means is tested with its module; what
// the calls did is written into docs/commands.md, which
// command_reference_test.cpp checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "app/command_runs.hpp"
#include "app/modules.hpp"
#include "app_fixture.hpp"

namespace quil::app::testing {
namespace {

using quil::testing::all_command_cases;
using quil::testing::Answers;
using quil::testing::CommandCase;

bool answers_as_its_case_says(const OrderedJson& answer, Answers answers) {
  switch (answers) {
    case Answers::Null: return answer.is_null();
    case Answers::Boolean: return answer.is_boolean();
    case Answers::Integer: return answer.is_number_integer();
    case Answers::Float: return answer.is_number_float();
    case Answers::Text: return answer.is_string();
    case Answers::Object: return answer.is_object();
    case Answers::List: return answer.is_array() && !answer.empty();
    case Answers::EmptyList: return answer.is_array() && answer.empty();
    case Answers::Refusal: return false;
  }
  return false;
}

// What every call keeps to: it is answered, off the caller's thread (none
// of these touches windows), it leaves no statement half-read on the shared
// connection nor its lock broken, and one of a command that declares it
// touches nothing changed no row of the store.
void expect_kept_to_the_contract(const CommandCall& call, const std::string& name) {
  const Command* command = nullptr;
  static const CommandTable table = [] {
    CommandTable all;
    register_all_commands(all);
    return all;
  }();
  command = table.find(name);
  ASSERT_NE(command, nullptr) << name << " is no registered command";
  EXPECT_TRUE(call.served) << name;
  EXPECT_TRUE(call.reply.has_value()) << name << " was never answered";
  EXPECT_TRUE(call.from_task) << name;
  EXPECT_EQ(call.store_left, std::vector<std::string>{}) << name << " with " << call.args.dump();
  if (command->touches == kNothing) {
    EXPECT_FALSE(call.store_changed) << name << " touches nothing, yet the store changed";
  }
}

// Every command has one case, in the list of the module that registers it,
// but the window shell's own commands and the window work of the tray, which
// have their tests under tests/shell and tests/tray.
TEST_F(AppTest, EveryCommandOutsideTheShellHasOneCaseInItsModulesList) {
  std::map<std::string, std::string> owner;
  std::set<std::string> shell_own;
  for (const module::Module& feature : all_modules()) {
    CommandTable own;
    for (auto register_commands : feature.commands) register_commands(own);
    for (const std::string& name : own.names()) {
      owner[name] = feature.name;
      if (feature.name == "shell" || own.find(name)->runs_on_main()) shell_own.insert(name);
    }
  }
  EXPECT_FALSE(shell_own.empty());
  std::vector<std::string> cases;
  for (const auto& list : all_command_cases()) {
    for (const CommandCase& c : list.cases) {
      cases.push_back(c.name);
      EXPECT_EQ(owner[c.name], list.module) << c.name << "'s case is in the list of another module";
    }
  }
  std::sort(cases.begin(), cases.end());
  EXPECT_EQ(std::adjacent_find(cases.begin(), cases.end()), cases.end()) << "a command with two cases";
  std::vector<std::string> served;
  for (const auto& name : app_.commands().names()) {
    if (!shell_own.contains(name)) served.push_back(name);
  }
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, cases);
  // Registering twice is refused as a whole.
  shell::CommandTable again;
  register_all_commands(again);
  EXPECT_THROW(register_all_commands(again), std::logic_error);
}

class CommandTableTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTableTest, AnswersAsItsCaseSays) {
  const CommandCase& c = GetParam();
  const CommandRun* run = command_run(c.name);
  ASSERT_NE(run, nullptr);
  expect_kept_to_the_contract(run->call, c.name);
  ASSERT_TRUE(run->call.reply.has_value());
  const Reply& reply = *run->call.reply;
  if (c.answers == Answers::Refusal) {
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    EXPECT_FALSE(reply.error().text().empty());
  } else {
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_TRUE(answers_as_its_case_says(*reply, c.answers)) << reply->dump();
  }
}

// A required argument left out, or an optional one of a type no decoder
// takes, is refused as invalid input before the command does anything with
// it; a command whose first argument is any JSON value may take the wrong one.
TEST_P(CommandTableTest, RefusesWrongArgumentsAsInvalidInput) {
  const CommandCase& c = GetParam();
  const CommandRun* run = command_run(c.name);
  ASSERT_NE(run, nullptr);
  if (!run->wrong_call) return;  // it read no argument
  const CommandCall& call = *run->wrong_call;
  expect_kept_to_the_contract(call, c.name);
  ASSERT_TRUE(call.reply.has_value());
  const ReadArgument& first = run->arguments.front();
  if (!first.required && first.type == "json") return;
  ASSERT_FALSE(call.reply->has_value()) << call.args.dump() << " gave " << call.reply->value().dump();
  EXPECT_EQ(call.reply->error().kind, ErrorKind::InvalidInput) << call.reply->error().text();
  EXPECT_NE(call.reply->error().text().find("`" + first.key + "`"), std::string::npos) << call.reply->error().text();
}

const std::vector<CommandCase>& every_command_case() {
  static const std::vector<CommandCase> cases = [] {
    std::vector<CommandCase> out;
    for (const auto& list : all_command_cases()) out.insert(out.end(), list.cases.begin(), list.cases.end());
    return out;
  }();
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Every, CommandTableTest, ::testing::ValuesIn(every_command_case()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                           // A name given two cases is reported by the test above, not refused here.
                           const auto& cases = every_command_case();
                           auto same = [&](const CommandCase& c) { return c.name == info.param.name; };
                           const bool again = std::any_of(cases.begin(), cases.begin() + info.index, same);
                           return again ? info.param.name + "_again" + std::to_string(info.index) : info.param.name;
                         });

}  // namespace
}  // namespace quil::app::testing
