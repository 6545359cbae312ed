// The rt_translate commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::rt_translate::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("rt_translate", {
    // Nothing runs to stop.
    {"rt_translate_stop", json::object(), Answers::Null},
    {"rt_translate_status", json::object(), Answers::Object},

    // No speech-translation key here.
    {"rt_translate_start", {{"source", "ja"}, {"target", "en"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::rt_translate::command_cases
