// The sentinel_cloud commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::sentinel_cloud::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("sentinel_cloud", {
    // The market signals' cloud workspaces: nobody is signed in; the cache
    // read and the pull need the runtime that holds the store's path, which
    // is made only with a language-model key.
    {"cloud_create_workspace", {{"name", "n"}}, Answers::Refusal},
    {"cloud_list_members", {{"workspaceId", "w1"}}, Answers::Refusal},
    {"cloud_invite_member", {{"workspaceId", "w1"}, {"email", "a@example.com"}, {"role", "member"}}, Answers::Refusal},
    {"cloud_list_invites", {{"workspaceId", "w1"}}, Answers::Refusal},
    {"cloud_revoke_invite", {{"inviteId", "i1"}}, Answers::Refusal},
    {"cloud_accept_invites", json::object(), Answers::Refusal},
    {"cloud_list_my_invites", json::object(), Answers::Refusal},
    {"cloud_list_watches", {{"workspaceId", "w1"}}, Answers::Refusal},
    {"cloud_add_watch", {{"workspaceId", "w1"}, {"vertical", "anime-ip"}, {"topic", "t"}, {"watchType", "topic"}}, Answers::Refusal},
    {"cloud_toggle_watch", {{"watchId", 1}, {"enabled", false}}, Answers::Refusal},
    {"cloud_remove_watch", {{"watchId", 1}}, Answers::Refusal},
    {"cloud_migrate_local_watches", json::object(), Answers::Refusal},
    {"cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "topic"}}, Answers::Refusal},
    {"sentinel_cloud_sync", {{"workspaceId", "w1"}, {"topics", json::array()}}, Answers::Refusal},
    {"sentinel_cache_recent", {{"workspaceId", "w1"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::sentinel_cloud::command_cases
