#include "workspace/manager.hpp"

#include <fmt/format.h>

#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace quil::workspace {
namespace {

CommandError store_failure(std::string_view what, const db::DbError& error) {
  return CommandError{ErrorKind::Other, fmt::format("{}: {}", what, error.message())};
}

CommandError lock_failure(const util::LockError& error) {
  return CommandError{ErrorKind::Other, db::lock_error_text(error)};
}

}  // namespace

OrderedJson to_json(const Workspace& workspace) {
  return QUIL_JSON_FIELDS(workspace, id, name, owner_id, created_at);
}

OrderedJson to_json(const MyWorkspace& mine) {
  OrderedJson out = to_json(mine.workspace);
  out["role"] = role_text(mine.role);
  return out;
}

std::expected<Workspace, CommandError> WorkspaceManager::get_workspace(db::Connection& conn, std::string_view id) {
  const auto not_found = [](const db::DbError& error) {
    return std::unexpected(CommandError{ErrorKind::NotFound, "Workspace not found: " + error.message()});
  };
  auto stmt = conn.prepare("SELECT id, name, owner_id, created_at FROM workspaces WHERE id = ?1");
  if (!stmt) return not_found(stmt.error());
  auto row = stmt->bind(1, id).step();
  if (!row) return not_found(row.error());
  if (!*row) return not_found(db::DbError::no_rows());
  db::RowReader r(*stmt);
  Workspace workspace{.id = r.text(0), .name = r.text(1), .owner_id = r.text(2), .created_at = r.text(3)};
  if (r.failed()) return not_found(r.error());
  return workspace;
}

std::expected<std::string, CommandError> WorkspaceManager::create_workspace(db::Connection& conn,
                                                                            std::string_view name,
                                                                            std::string_view owner_id) {
  const std::string id = util::new_uuid_v4();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(store_failure("Failed to create workspace", tx.error()));
  if (auto done = conn.execute("INSERT INTO workspaces (id, name, owner_id) VALUES (?1, ?2, ?3)", id, name, owner_id);
      !done) {
    return std::unexpected(store_failure("Failed to create workspace", done.error()));
  }
  if (auto done = conn.execute(
          "INSERT INTO workspace_members (workspace_id, user_id, role) VALUES (?1, ?2, 'owner')", id, owner_id);
      !done) {
    return std::unexpected(store_failure("Failed to add owner as member", done.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(store_failure("Failed to create workspace", done.error()));
  return id;
}

std::expected<void, CommandError> WorkspaceManager::update_workspace(db::Connection& conn, std::string_view id,
                                                                     std::string_view name) {
  auto changed = conn.execute("UPDATE workspaces SET name = ?1 WHERE id = ?2", name, id);
  if (!changed) return std::unexpected(store_failure("Failed to update workspace", changed.error()));
  if (*changed == 0) {
    return std::unexpected(CommandError{ErrorKind::NotFound, fmt::format("No workspace found with id {}", id)});
  }
  return {};
}

std::expected<std::vector<MyWorkspace>, CommandError> WorkspaceManager::list_member_workspaces(
    db::Connection& conn, std::string_view user_id) {
  constexpr std::string_view kWhat = "Failed to list workspaces";
  auto stmt = conn.prepare(
      "SELECT w.id, w.name, w.owner_id, w.created_at, m.role FROM workspace_members m "
      "JOIN workspaces w ON w.id = m.workspace_id WHERE m.user_id = ?1 ORDER BY w.created_at ASC, w.id ASC");
  if (!stmt) return std::unexpected(store_failure(kWhat, stmt.error()));
  stmt->bind(1, user_id);
  std::vector<MyWorkspace> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(store_failure(kWhat, row.error()));
    if (!*row) return out;
    db::RowReader r(*stmt);
    MyWorkspace mine{.workspace = {.id = r.text(0), .name = r.text(1), .owner_id = r.opt_text(2).value_or(""),
                                   .created_at = r.opt_text(3).value_or("")}};
    const std::string role = r.text(4);
    if (r.failed()) continue;
    auto parsed = parse_role(role);
    if (!parsed) continue;
    mine.role = *parsed;
    out.push_back(std::move(mine));
  }
}

namespace manager {

std::expected<Workspace, CommandError> get_workspace(db::DbState& db, auth::AuthState& auth, std::string_view id) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(lock_failure(held.error()));
  if (auto member = permissions::require_member(**held, *caller, id); !member) return std::unexpected(member.error());
  return WorkspaceManager::get_workspace(**held, id);
}

std::expected<std::string, CommandError> create_workspace(db::DbState& db, auth::AuthState& auth,
                                                          std::string_view name) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(lock_failure(held.error()));
  auto id = WorkspaceManager::create_workspace(**held, name, *caller);
  if (id) util::logger("quil::workspace")->info("[team-admin] workspace {} created", *id);
  return id;
}

std::expected<void, CommandError> update_workspace(db::DbState& db, auth::AuthState& auth, std::string_view id,
                                                   std::string_view name) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(lock_failure(held.error()));
  if (!permissions::can_manage_workspace(**held, *caller, id)) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(permissions::kManagersOnly)});
  }
  return WorkspaceManager::update_workspace(**held, id, name);
}

std::expected<std::vector<MyWorkspace>, CommandError> list_my_workspaces(db::DbState& db, auth::AuthState& auth) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(lock_failure(held.error()));
  return WorkspaceManager::list_member_workspaces(**held, *caller);
}

}  // namespace manager
}  // namespace quil::workspace
