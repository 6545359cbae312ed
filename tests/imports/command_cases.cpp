// The imports commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::imports::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("imports", {
    // A path no open dialog returned gets its failure in the list.
    {"import_recording", {{"paths", {"/nowhere/a.mp3"}}}, Answers::List},

    // Text too short to be minutes.
    {"import_pasted_text", {{"text", "短い"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::imports::command_cases
