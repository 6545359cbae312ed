// The signals commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::signals::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("signals", {
    // The market signal sources: a source id of none of them is refused before any request.
    {"signals_search_source", {{"source", "no-source"}, {"topic", "x"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::signals::command_cases
