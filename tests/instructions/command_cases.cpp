// The instructions commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::instructions::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("instructions", {
    {"get_instructions", json::object(), Answers::Text},
    {"set_instructions", {{"instructions", "箇条書きで"}}, Answers::Null},
});

}  // namespace
}  // namespace quil::instructions::command_cases
