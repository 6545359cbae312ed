#include "support/command_cases.hpp"

#include <algorithm>
#include <mutex>

namespace quil::testing {
namespace {

// Filled while the program's statics are made.
std::vector<CommandCaseList>& command_case_lists() {
  static std::vector<CommandCaseList> lists;
  return lists;
}

}  // namespace

CommandCases::CommandCases(std::string module, std::vector<CommandCase> cases, CommandCaseSeed seed) {
  command_case_lists().push_back({std::move(module), std::move(cases), seed});
}

const std::vector<CommandCaseList>& all_command_cases() {
  static std::once_flag sorted;
  std::call_once(sorted, [] {
    std::stable_sort(command_case_lists().begin(), command_case_lists().end(),
                     [](const CommandCaseList& a, const CommandCaseList& b) { return a.module < b.module; });
  });
  return command_case_lists();
}

}  // namespace quil::testing
