// The pipeline commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::pipeline::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("pipeline", {
    // Post-recording pipeline
    {"update_speaker_name", {{"meetingId", "m1"}, {"oldName", "田中"}, {"newName", "田中一郎"}}, Answers::Integer},
    {"update_segment_speaker", {{"segmentId", 1}, {"newName", "佐藤"}}, Answers::Null},
    {"list_known_speaker_names", json::object(), Answers::List},
    {"get_processing_state", {{"meetingId", "m1"}}, Answers::Object},

    // No pipeline runs here (its runtime is made at start-up); m1 is
    // "ready", so not retriable either way.
    {"process_recording", {{"meetingId", "m1"}, {"audioPath", ""}}, Answers::Refusal},
    {"retry_meeting_processing", {{"meetingId", "m1"}}, Answers::Refusal},
    {"regenerate_meeting_notes", {{"meetingId", "m1"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::pipeline::command_cases
