#include "workspace/members.hpp"

#include <fmt/format.h>

#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace quil::workspace {
namespace {

CommandError members_store_failure(std::string_view what, const db::DbError& error) {
  return CommandError{ErrorKind::Other, fmt::format("{}: {}", what, error.message())};
}

// The member's role text as stored; "Member not found: <store>" otherwise.
std::expected<std::string, CommandError> current_role(db::Connection& conn, std::string_view workspace_id,
                                                      std::string_view user_id) {
  const auto not_found = [](const db::DbError& error) {
    return std::unexpected(CommandError{ErrorKind::NotFound, "Member not found: " + error.message()});
  };
  auto stmt = conn.prepare("SELECT role FROM workspace_members WHERE workspace_id = ?1 AND user_id = ?2");
  if (!stmt) return not_found(stmt.error());
  auto row = stmt->bind(1, workspace_id).bind(2, user_id).step();
  if (!row) return not_found(row.error());
  if (!*row) return not_found(db::DbError::no_rows());
  auto role = stmt->required_text(0);
  if (!role) return not_found(role.error());
  return std::move(*role);
}

// The managing checks of one command, in their order; on success the
// caller's id with the store held.
struct Managing {
  std::string caller;
  db::DbState::Lock held;
};

std::expected<Managing, CommandError> as_manager(db::DbState& db, auth::AuthState& auth,
                                                 std::string_view workspace_id) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Other, db::lock_error_text(held.error())});
  if (!permissions::can_manage_workspace(**held, *caller, workspace_id)) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(permissions::kManagersOnly)});
  }
  return Managing{std::move(*caller), std::move(*held)};
}

// The role a managing command gives: a known text, and the owner role only
// from an owner.
std::expected<MemberRole, CommandError> role_to_give(db::Connection& conn, const std::string& caller,
                                                     std::string_view workspace_id, std::string_view text) {
  auto role = parse_role(text);
  if (!role) return std::unexpected(role.error());
  if (*role == MemberRole::Owner && !permissions::is_workspace_owner(conn, caller, workspace_id)) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(permissions::kOwnersGrantOwnership)});
  }
  return *role;
}

}  // namespace

OrderedJson to_json(const Member& member) {
  OrderedJson out = QUIL_JSON_FIELDS(member, user_id, email, full_name);
  out["role"] = role_text(member.role);
  out["joined_at"] = member.joined_at;
  return out;
}

namespace members {

std::expected<std::vector<Member>, CommandError> list_members(db::Connection& conn, std::string_view workspace_id) {
  auto stmt = conn.prepare(
      "SELECT m.user_id, COALESCE(u.email, ''), u.full_name, m.role, m.joined_at FROM workspace_members m "
      "LEFT JOIN user_names u ON u.id = m.user_id WHERE m.workspace_id = ?1 ORDER BY m.joined_at ASC");
  if (!stmt) return std::unexpected(members_store_failure("Failed to prepare member query", stmt.error()));
  stmt->bind(1, workspace_id);
  std::vector<Member> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(members_store_failure("Failed to read member row", row.error()));
    if (!*row) return out;
    db::RowReader r(*stmt);
    Member member{.user_id = r.text(0), .email = r.text(1), .full_name = r.opt_text(2)};
    const std::string role = r.text(3);
    member.joined_at = r.text(4);
    if (r.failed()) return std::unexpected(members_store_failure("Failed to read member row", r.error()));
    auto parsed = parse_role(role);
    if (!parsed) return std::unexpected(CommandError{ErrorKind::Other, parsed.error().text()});
    member.role = *parsed;
    out.push_back(std::move(member));
  }
}

std::expected<std::string, CommandError> invite_member(db::Connection& conn, std::string_view workspace_id,
                                                       std::string_view email, MemberRole role) {
  const std::string id = util::new_uuid_v4();
  auto done = conn.execute(
      "INSERT INTO workspace_invites (id, workspace_id, email, role, status) VALUES (?1, ?2, ?3, ?4, 'pending')", id,
      workspace_id, email, role_text(role));
  if (!done) return std::unexpected(members_store_failure("Failed to create invite", done.error()));
  return id;
}

std::expected<void, CommandError> remove_member(db::Connection& conn, std::string_view workspace_id,
                                                std::string_view user_id) {
  auto role = current_role(conn, workspace_id, user_id);
  if (!role) return std::unexpected(role.error());
  if (*role == "owner") return std::unexpected(CommandError{ErrorKind::NotPermitted, "Cannot remove workspace owner"});
  auto removed =
      conn.execute("DELETE FROM workspace_members WHERE workspace_id = ?1 AND user_id = ?2", workspace_id, user_id);
  if (!removed) return std::unexpected(members_store_failure("Failed to remove member", removed.error()));
  if (*removed == 0) return std::unexpected(CommandError{ErrorKind::NotFound, "Member not found"});
  return {};
}

std::expected<void, CommandError> update_role(db::Connection& conn, std::string_view workspace_id,
                                              std::string_view user_id, MemberRole role) {
  auto current = current_role(conn, workspace_id, user_id);
  if (!current) return std::unexpected(current.error());
  if (*current == "owner") {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, "Cannot change workspace owner's role"});
  }
  auto done = conn.execute("UPDATE workspace_members SET role = ?1 WHERE workspace_id = ?2 AND user_id = ?3",
                           role_text(role), workspace_id, user_id);
  if (!done) return std::unexpected(members_store_failure("Failed to update role", done.error()));
  return {};
}

std::expected<std::vector<Member>, CommandError> cmd_list_members(db::DbState& db, auth::AuthState& auth,
                                                                  std::string_view workspace_id) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Other, db::lock_error_text(held.error())});
  if (auto member = permissions::require_member(**held, *caller, workspace_id); !member) {
    return std::unexpected(member.error());
  }
  return list_members(**held, workspace_id);
}

std::expected<void, CommandError> cmd_update_role(db::DbState& db, auth::AuthState& auth, std::string_view workspace_id,
                                                  std::string_view user_id, std::string_view role) {
  auto managing = as_manager(db, auth, workspace_id);
  if (!managing) return std::unexpected(managing.error());
  db::Connection& conn = *managing->held;
  auto given = role_to_give(conn, managing->caller, workspace_id, role);
  if (!given) return std::unexpected(given.error());
  auto done = update_role(conn, workspace_id, user_id, *given);
  if (done) util::logger("quil::workspace")->info("[team-admin] role of a member of {} set to {}", workspace_id, role);
  return done;
}

std::expected<void, CommandError> cmd_remove_member(db::DbState& db, auth::AuthState& auth,
                                                    std::string_view workspace_id, std::string_view user_id) {
  auto managing = as_manager(db, auth, workspace_id);
  if (!managing) return std::unexpected(managing.error());
  return remove_member(*managing->held, workspace_id, user_id);
}

std::expected<std::string, CommandError> cmd_invite_member(db::DbState& db, auth::AuthState& auth,
                                                           std::string_view workspace_id, std::string_view email,
                                                           std::string_view role) {
  auto managing = as_manager(db, auth, workspace_id);
  if (!managing) return std::unexpected(managing.error());
  db::Connection& conn = *managing->held;
  auto given = role_to_give(conn, managing->caller, workspace_id, role);
  if (!given) return std::unexpected(given.error());
  return invite_member(conn, workspace_id, email, *given);
}

}  // namespace members
}  // namespace quil::workspace
