// The signed-in user's cloud workspaces as the backend's stored procedures
// give them: the list (list_my_workspaces) and a new workspace owned by the
// caller (create_workspace_with_owner). The automatic share and the personal
// workspace look here for their target.
//
// Both POST to /rest/v1/rpc/<procedure> with a JSON body and no Prefer,
// block for up to the shared 30-second client's time-out and are
// thread-safe. Error texts are English, as the backend's procedures are
// named: "not authenticated — sign in first" when nobody is signed in
// (resolve_ctx's other texts unchanged), "<op> req: <client>", "<op>
// <err_body>", "<op> parse: <reader>", op being list_workspaces or
// create_workspace. Errors carry their kind: NotPermitted when nobody is
// signed in, the client's and the status's kinds (http/client.hpp) for the
// backend's failures.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "security/key_manager.hpp"
#include "util/error_kind.hpp"

namespace quil::team_share {

inline constexpr std::string_view kNotAuthenticated = "not authenticated — sign in first";

struct WorkspaceRef {
  std::string id;
  std::string name;
  std::string role;       // "owner", "admin", "member", ...
  std::string joined_at;  // as the backend writes the timestamp

  bool operator==(const WorkspaceRef&) const = default;
};

// The user's workspaces in the backend's order, unfiltered; [] is a normal
// answer. Body "{}". Each row needs id, name and role as strings.
std::expected<std::vector<WorkspaceRef>, CommandError> cloud_list_workspaces(auth::AuthState& auth,
                                                                             const security::KeyManager& keys);

// Creates a workspace of that name with the caller as owner ({"p_name"});
// the backend answers the new id as a JSON string, which is the result.
std::expected<std::string, CommandError> cloud_create_workspace(auth::AuthState& auth, const security::KeyManager& keys,
                                                                std::string_view name);

}  // namespace quil::team_share
