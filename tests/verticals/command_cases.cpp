// The verticals commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::verticals::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("verticals", {
    // A title's signals: a negative age is refused before the cache or any source is asked.
    {"signals_for_title", {{"title", "x"}, {"maxAgeSecs", -1}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::verticals::command_cases
