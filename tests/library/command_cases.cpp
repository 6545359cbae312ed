// The library commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::library::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("library", {
    // The seeded meetings: m1 with a segment and notes, m2 to delete, m-trash
    // in the trash.
    {"delete_meeting", {{"meetingId", "m2"}}, Answers::Null},
    {"delete_meetings", {{"meetingIds", {"m2"}}}, Answers::Null},
    {"get_meeting", {{"meetingId", "m1"}}, Answers::Object},
    {"get_meeting_attendee_photos", {{"meetingIds", {"m1"}}}, Answers::Object},
    {"get_meeting_audio_path", {{"meetingId", "m1"}}, Answers::Text},
    {"get_meetings", json::object(), Answers::List},
    {"get_notes_for_meeting", {{"meetingId", "m1"}}, Answers::Object},
    {"get_segments_for_meeting", {{"meetingId", "m1"}}, Answers::List},
    {"get_user_notes", {{"meetingId", "m1"}}, Answers::Text},
    {"get_user_profile_cmd", json::object(), Answers::Null},
    {"importance_monthly_report", {{"month", "2025-03"}}, Answers::Object},
    {"list_deleted_meetings", json::object(), Answers::List},
    {"restore_meetings", {{"meetingIds", {"m-trash"}}}, Answers::Integer},
    {"search", {{"query", "予算"}}, Answers::List},
    {"search_for_meeting", {{"meetingId", "m1"}, {"query", "予算"}, {"limit", 2}}, Answers::List},
    {"set_user_notes", {{"meetingId", "m1"}, {"notes", "メモ"}}, Answers::Null},
    {"update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "新しい題"}}, Answers::Null},
    {"update_note_field", {{"meetingId", "m1"}, {"field", "summary"}, {"value", "要約"}}, Answers::Null},
    {"update_segment", {{"segmentId", 1}, {"newText", "直した文"}}, Answers::Null},
    {"permanently_delete_meetings", {{"meetingIds", {"m2"}}}, Answers::Null},
});

}  // namespace
}  // namespace quil::library::command_cases
