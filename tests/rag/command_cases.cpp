// The rag commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::rag::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("rag", {
    {"rag_hybrid_search", {{"query", "予算"}}, Answers::Refusal},  // no embedding key here
});

}  // namespace
}  // namespace quil::rag::command_cases
