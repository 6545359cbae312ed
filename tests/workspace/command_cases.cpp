// The workspace commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::workspace::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// A local workspace with its owner and one allowed range.
void seed(db::Connection& conn) {
  quil::testing::exec(conn,
                      "INSERT INTO workspaces (id, name, owner_id) VALUES ('lw1', '営業部', 'u-owner');"
                      "INSERT INTO workspace_members (workspace_id, user_id, role) VALUES ('lw1', 'u-owner', 'owner');"
                      "INSERT INTO workspace_ip_allowlist (id, workspace_id, cidr) VALUES ('ip-1', 'lw1', '10.0.0.0/8');");
}

const quil::testing::CommandCases kCases("workspace", {
    // A local workspace is shown to a signed-in member only; nobody is signed in here.
    {"get_workspace", {{"id", "lw1"}}, Answers::Refusal},
    {"cmd_list_members", {{"workspaceId", "lw1"}}, Answers::Refusal},
    {"cmd_list_workspace_ip_allowlist", {{"workspaceId", "lw1"}}, Answers::Refusal},

    // The local workspace administration: nobody is signed in here.
    {"create_workspace", {{"name", "営業部"}}, Answers::Refusal},
    {"update_workspace", {{"id", "lw1"}, {"name", "営業"}}, Answers::Refusal},
    {"list_workspaces", json::object(), Answers::Refusal},
    {"cmd_update_role", {{"workspaceId", "lw1"}, {"userId", "u-owner"}, {"role", "admin"}}, Answers::Refusal},
    {"cmd_remove_member", {{"workspaceId", "lw1"}, {"userId", "u-owner"}}, Answers::Refusal},
    {"cmd_invite_member", {{"workspaceId", "lw1"}, {"email", "a@example.com"}, {"role", "member"}}, Answers::Refusal},
    {"cmd_add_workspace_ip_allowlist", {{"workspaceId", "lw1"}, {"cidr", "10.0.0.0/8"}}, Answers::Refusal},
    {"cmd_remove_workspace_ip_allowlist", {{"entryId", "ip-1"}}, Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::workspace::command_cases
