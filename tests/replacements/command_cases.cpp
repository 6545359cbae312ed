// The replacements commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::replacements::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("replacements", {
    // The default replacements are seeded.
    {"add_replacement", {{"trigger", "くいる"}, {"replacement", "Quil"}}, Answers::Integer},
    {"delete_replacement", {{"id", 1}}, Answers::Null},
    {"get_replacements", json::object(), Answers::List},
});

}  // namespace
}  // namespace quil::replacements::command_cases
