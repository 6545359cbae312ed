// The team_share commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::team_share::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("team_share", {
    // Every share of the batch fails (nobody signed in) and is counted.
    {"team_share_backfill_all", {{"workspaceId", "w1"}}, Answers::Object},

    // Team sharing: nobody signed in to a configured backend here.
    {"team_share_meeting", {{"meetingId", "m1"}, {"workspaceId", "w1"}}, Answers::Refusal},
    {"team_search", {{"workspaceId", "w1"}, {"query", "予算"}}, Answers::Refusal},
    {"ensure_personal_workspace", json::object(), Answers::Refusal},
    {"cloud_list_workspaces", json::object(), Answers::Refusal},
    {"ask_quil_team", {{"workspaceId", "w1"}, {"query", "予算"}, {"history", json::array()}}, Answers::Refusal},
    {"team_list_shared", {{"workspaceId", "w1"}}, Answers::Refusal},
    {"team_get_shared", {{"id", "m1"}}, Answers::Refusal},
    {"team_unshare_meeting", {{"meetingId", "m1"}}, Answers::Refusal},
    {"team_comment_add",
     {{"sharedMeetingId", "m1"}, {"anchor", {{"kind", "segment"}, {"segment_idx", 0}, {"quote", "q"}}}, {"body", "x"}},
     Answers::Refusal},
    {"team_comment_list", {{"sharedMeetingId", "m1"}}, Answers::Refusal},
    {"team_comment_resolve", {{"commentId", "c1"}, {"resolved", true}}, Answers::Refusal},
    {"team_comment_delete", {{"commentId", "c1"}}, Answers::Refusal},
    {"team_get_settings", {{"workspaceId", "w1"}}, Answers::Refusal},
    {"team_update_settings", {{"workspaceId", "w1"}, {"retentionDays", 30}}, Answers::Refusal},
    {"team_update_enforce_auto_share", {{"workspaceId", "w1"}, {"enforce", true}}, Answers::Refusal},
    {"team_sync_auto_share_enforcement", {{"workspaceId", "w1"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::team_share::command_cases
