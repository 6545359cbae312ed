// The mcp commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::mcp::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("mcp", {
    {"get_mcp_connector_config", json::object(), Answers::Object},
});

}  // namespace
}  // namespace quil::mcp::command_cases
