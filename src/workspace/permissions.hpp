// Who may manage a local workspace: the four roles a membership row holds,
// the signed-in caller, and the owner-or-admin rule that the workspace
// record, its members and its IP allow-list share.
//
// The caller is always the signed-in session's user: no page argument
// names who acts. The session lock is taken only to copy the user id and
// is let go before the store is locked; the two are never held together.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "db/sqlite.hpp"
#include "util/error_kind.hpp"

namespace quil::workspace {

// The roles, in rank order, each with its one text form (storage, JSON,
// parsing): "owner", "admin", "member", "guest".
enum class MemberRole { Owner, Admin, Member, Guest };

std::string_view role_text(MemberRole role);

// The role whose text form equals text exactly (same case, no blanks);
// else "Unknown role: <text as passed>" (invalid input).
std::expected<MemberRole, CommandError> parse_role(std::string_view text);

namespace permissions {

inline constexpr std::string_view kSignInFirst = "サインインしてから操作してください";
inline constexpr std::string_view kManagersOnly = "この操作には管理者またはオーナーの権限が必要です";
// Ownership is given only by an owner: an admin cannot make an owner.
inline constexpr std::string_view kOwnersGrantOwnership = "オーナー権限を与えられるのはオーナーだけです";

// The signed-in user's id. Errors (not permitted): kSignInFirst while
// nobody is signed in, "ロックエラー: <lock's text>" for a broken session
// lock. Reads nothing else and never refreshes the session. Thread-safe.
std::expected<std::string, CommandError> require_caller(auth::AuthState& auth);

// The stored role text of user in workspace_id; nullopt without a row, for
// a null role and on any store failure.
std::optional<std::string> stored_role(db::Connection& conn, std::string_view user_id, std::string_view workspace_id);

// Whether user's stored role in the workspace is exactly "owner" or
// "admin". Never fails: no row, another text and a store failure are no.
bool can_manage_workspace(db::Connection& conn, std::string_view user_id, std::string_view workspace_id);

// Whether user's stored role in the workspace is exactly "owner".
bool is_workspace_owner(db::Connection& conn, std::string_view user_id, std::string_view workspace_id);

inline constexpr std::string_view kMembersOnly = "このワークスペースのメンバーだけが閲覧できます";

// Passes when user has a membership row in the workspace with one of the
// four roles; else kMembersOnly (not permitted). A workspace that does not
// exist has no members, so it is refused the same way and its absence is
// not told to a stranger. Never fails otherwise.
std::expected<void, CommandError> require_member(db::Connection& conn, std::string_view user_id,
                                                 std::string_view workspace_id);

}  // namespace permissions
}  // namespace quil::workspace
