// The screen_recorder commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::screen_recorder::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("screen_recorder", {
    // Screen recording (no video folder in the seeded store)
    {"is_screen_recording", json::object(), Answers::Boolean},
    {"check_screen_recording_permission", json::object(), Answers::Boolean},
    {"open_screen_recording_settings", json::object(), Answers::Null},
    {"list_video_recordings", json::object(), Answers::EmptyList},
    {"get_video_storage_bytes", json::object(), Answers::Integer},

    // Meeting videos across their local and cloud copies ("m1" has none).
    {"get_video_info", {{"meetingId", "m1"}}, Answers::Null},
    {"get_video_state", {{"meetingId", "m1"}}, Answers::Object},
    {"upload_video", {{"meetingId", "m1"}}, Answers::Null},
    {"delete_video", {{"meetingId", "m1"}}, Answers::Null},
    {"get_ocr_speaker_candidates", {{"meetingId", "m1"}}, Answers::EmptyList},

    // Screen recording: "m1" is no UUID, so no file is named after it.
    {"start_screen_recording", {{"meetingId", "m1"}, {"bundleId", ""}}, Answers::Refusal},
    {"stop_screen_recording", {{"meetingId", "m1"}}, Answers::Refusal},
    {"reveal_video_in_finder", {{"meetingId", "m1"}}, Answers::Refusal},
    {"delete_video_recording", {{"meetingId", "m1"}}, Answers::Refusal},

    // Meeting videos: nobody is signed in.
    {"migrate_local_videos_to_cloud", json::object(), Answers::Refusal},
});

}  // namespace
}  // namespace quil::screen_recorder::command_cases
