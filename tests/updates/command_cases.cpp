// The updates commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::updates::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("updates", {
    {"cmd_app_version", json::object(), Answers::Text},

    // No update service is set up here.
    {"cmd_check_update", json::object(), Answers::Refusal},
    {"cmd_install_update", json::object(), Answers::Refusal},
});

}  // namespace
}  // namespace quil::updates::command_cases
