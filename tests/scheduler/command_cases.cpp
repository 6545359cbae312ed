// The scheduler commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::scheduler::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("scheduler", {
    // No recording is old enough to be removed.
    {"cleanup_old_audio_cmd", json::object(), Answers::Object},
});

}  // namespace
}  // namespace quil::scheduler::command_cases
