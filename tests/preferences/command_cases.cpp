// The preferences commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::preferences::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("preferences", {
    {"get_preferences", json::object(), Answers::Object},
    {"submit_autorecord_consent", {{"accept", true}}, Answers::Object},
    {"update_preference", {{"key", "audio_retention_days"}, {"value", "14"}}, Answers::Object},
});

}  // namespace
}  // namespace quil::preferences::command_cases
