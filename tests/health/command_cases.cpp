// The health commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::health::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("health", {
    {"health_check", json::object(), Answers::Object},
});

}  // namespace
}  // namespace quil::health::command_cases
