// The diagnostics commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::diagnostics::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("diagnostics", {
    {"test_api_key", {{"name", "openai_api_key"}}, Answers::Object},  // no key here: asks no service
    {"send_feedback", {{"feedbackType", "bug"}, {"message", "録音が止まりません"}}, Answers::Null},
    {"get_crash_notice", json::object(), Answers::Null},
});

}  // namespace
}  // namespace quil::diagnostics::command_cases
