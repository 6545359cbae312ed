// Who belongs to a local workspace and with which role (workspace_members,
// joined with users for the address and name), and invitations
// (workspace_invites, only ever added: nothing accepts or withdraws one).
//
// The member operations work on a connection the caller has locked. The
// managing commands check, in this order: the signed-in caller
// (permissions::require_caller), the store lock, owner or admin of the
// workspace (kManagersOnly), the role text, and that only an owner gives
// the owner role; then the change runs under the same lock. A member whose
// stored role is owner can be neither re-roled nor removed, also by the
// owner.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "db/db.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"
#include "workspace/permissions.hpp"

namespace quil::workspace {

// One member: {"user_id","email","full_name","role","joined_at"} in this
// order; email "" and full_name null without a users row.
struct Member {
  std::string user_id;
  std::string email;
  std::optional<std::string> full_name;
  MemberRole role = MemberRole::Member;
  std::string joined_at;
};
OrderedJson to_json(const Member& member);

namespace members {

// Oldest joined_at first. Errors: "Failed to prepare member query: <store>",
// "Failed to query members: <store>", "Failed to read member row: <store>",
// "Unknown role: <stored text>" (no list for any of them).
std::expected<std::vector<Member>, CommandError> list_members(db::Connection& conn, std::string_view workspace_id);

// A pending invitation (random UUID v4 id) for email as given, every call a
// new row. Error: "Failed to create invite: <store>".
std::expected<std::string, CommandError> invite_member(db::Connection& conn, std::string_view workspace_id,
                                                       std::string_view email, MemberRole role);

// Errors: "Member not found: <store>" ("Query returned no rows" without a
// row), "Cannot remove workspace owner", "Failed to remove member: <store>",
// "Member not found".
std::expected<void, CommandError> remove_member(db::Connection& conn, std::string_view workspace_id,
                                                std::string_view user_id);

// Errors: "Member not found: <store>", "Cannot change workspace owner's
// role", "Failed to update role: <store>".
std::expected<void, CommandError> update_role(db::Connection& conn, std::string_view workspace_id,
                                              std::string_view user_id, MemberRole role);

// The page commands' bodies. cmd_list_members answers only a signed-in
// member of the workspace (permissions::require_member).
std::expected<std::vector<Member>, CommandError> cmd_list_members(db::DbState& db, auth::AuthState& auth,
                                                                  std::string_view workspace_id);
std::expected<void, CommandError> cmd_update_role(db::DbState& db, auth::AuthState& auth, std::string_view workspace_id,
                                                  std::string_view user_id, std::string_view role);
std::expected<void, CommandError> cmd_remove_member(db::DbState& db, auth::AuthState& auth,
                                                    std::string_view workspace_id, std::string_view user_id);
std::expected<std::string, CommandError> cmd_invite_member(db::DbState& db, auth::AuthState& auth,
                                                           std::string_view workspace_id, std::string_view email,
                                                           std::string_view role);

}  // namespace members
}  // namespace quil::workspace
