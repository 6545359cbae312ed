#include "workspace/permissions.hpp"

#include <fmt/format.h>

namespace quil::workspace {

std::string_view role_text(MemberRole role) {
  switch (role) {
    case MemberRole::Owner:
      return "owner";
    case MemberRole::Admin:
      return "admin";
    case MemberRole::Member:
      return "member";
    case MemberRole::Guest:
      return "guest";
  }
  return "member";
}

std::expected<MemberRole, CommandError> parse_role(std::string_view text) {
  for (MemberRole role : {MemberRole::Owner, MemberRole::Admin, MemberRole::Member, MemberRole::Guest}) {
    if (text == role_text(role)) return role;
  }
  return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("Unknown role: {}", text)});
}

namespace permissions {

std::expected<std::string, CommandError> require_caller(auth::AuthState& auth) {
  auto held = auth.slot.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::NotPermitted, "ロックエラー: " + held.error().message()});
  const auto& session = (*held)->session;
  if (!session) return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(kSignInFirst)});
  return session->user_id;
}

std::optional<std::string> stored_role(db::Connection& conn, std::string_view user_id, std::string_view workspace_id) {
  auto stmt = conn.prepare("SELECT role FROM workspace_members WHERE workspace_id = ?1 AND user_id = ?2");
  if (!stmt) return std::nullopt;
  auto row = stmt->bind(1, workspace_id).bind(2, user_id).step();
  if (!row || !*row) return std::nullopt;
  auto role = stmt->required_text(0);
  if (!role) return std::nullopt;
  return std::move(*role);
}

bool can_manage_workspace(db::Connection& conn, std::string_view user_id, std::string_view workspace_id) {
  const auto role = stored_role(conn, user_id, workspace_id);
  return role && (*role == "owner" || *role == "admin");
}

bool is_workspace_owner(db::Connection& conn, std::string_view user_id, std::string_view workspace_id) {
  const auto role = stored_role(conn, user_id, workspace_id);
  return role && *role == "owner";
}

std::expected<void, CommandError> require_member(db::Connection& conn, std::string_view user_id,
                                                 std::string_view workspace_id) {
  const auto role = stored_role(conn, user_id, workspace_id);
  if (!role || !parse_role(*role)) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(kMembersOnly)});
  }
  return {};
}

}  // namespace permissions
}  // namespace quil::workspace
