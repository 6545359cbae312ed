// The translation commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::translation::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("translation", {
    {"translation_bidirectional_status", json::object(), Answers::Object},

    // No audio system plays here, so a start finds no playback, and nothing
    // runs to stop.
    {"translation_start_bidirectional",
     {{"userId", "u"}, {"userLang", "ja"}, {"counterpartLang", "en"}, {"listenerSource", "system"}}, Answers::Refusal},
    {"translation_stop_bidirectional", json::object(), Answers::Refusal},
});

}  // namespace
}  // namespace quil::translation::command_cases
