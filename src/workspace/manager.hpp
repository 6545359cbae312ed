// Local workspaces: named team spaces kept in this machine's store (the
// table workspaces), each with its owner as a member from the moment it
// exists. They are administered here only and never sent to the backend;
// they are not the cloud workspaces meetings are shared into. Nothing
// deletes a workspace.
//
// WorkspaceManager works on a connection the caller has locked; the
// functions of namespace manager lock the shared store themselves, for the
// whole of one operation (after the caller check, never with the session
// lock held).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "db/db.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"
#include "workspace/permissions.hpp"

namespace quil::workspace {

// One row of workspaces as the pages see it: {"id","name","owner_id",
// "created_at"} in this order, each non-null text.
struct Workspace {
  std::string id;
  std::string name;
  std::string owner_id;
  std::string created_at;  // the store's CURRENT_TIMESTAMP text (UTC, to the second)
};
OrderedJson to_json(const Workspace& workspace);

// A workspace with the caller's role in it.
struct MyWorkspace {
  Workspace workspace;
  MemberRole role = MemberRole::Member;
};
// The workspace's four keys, then "role".
OrderedJson to_json(const MyWorkspace& mine);

class WorkspaceManager {
 public:
  // The row with this id. Error: "Workspace not found: <store's text>"
  // ("Query returned no rows" for no row; also for a null column).
  static std::expected<Workspace, CommandError> get_workspace(db::Connection& conn, std::string_view id);

  // A new workspace (random UUID v4 id) and its owner's membership (role
  // owner), in one transaction: either both rows exist or neither. name and
  // owner_id are stored as given. Errors: "Failed to create workspace:
  // <store>", "Failed to add owner as member: <store>".
  static std::expected<std::string, CommandError> create_workspace(db::Connection& conn, std::string_view name,
                                                                   std::string_view owner_id);

  // Renames the workspace (to the same or an empty name too). Errors:
  // "Failed to update workspace: <store>", "No workspace found with id <id>".
  static std::expected<void, CommandError> update_workspace(db::Connection& conn, std::string_view id,
                                                            std::string_view name);

  // The workspaces user holds a membership row in, oldest first, with that
  // row's role; rows whose role is not one of the four are left out.
  // Error: "Failed to list workspaces: <store>".
  static std::expected<std::vector<MyWorkspace>, CommandError> list_member_workspaces(db::Connection& conn,
                                                                                      std::string_view user_id);
};

namespace manager {

// The caller check, lock, the member check (permissions::require_member),
// then WorkspaceManager::get_workspace. A broken store lock: "Lock error:
// <text>".
std::expected<Workspace, CommandError> get_workspace(db::DbState& db, auth::AuthState& auth, std::string_view id);

// The caller check (the signed-in user becomes the owner), lock, then
// WorkspaceManager::create_workspace.
std::expected<std::string, CommandError> create_workspace(db::DbState& db, auth::AuthState& auth,
                                                          std::string_view name);

// The caller check, lock, owner or admin of id (else kManagersOnly), then
// WorkspaceManager::update_workspace under the same lock.
std::expected<void, CommandError> update_workspace(db::DbState& db, auth::AuthState& auth, std::string_view id,
                                                   std::string_view name);

// The caller check, lock, then the caller's workspaces.
std::expected<std::vector<MyWorkspace>, CommandError> list_my_workspaces(db::DbState& db, auth::AuthState& auth);

}  // namespace manager
}  // namespace quil::workspace
