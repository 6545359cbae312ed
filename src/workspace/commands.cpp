#include "workspace/commands.hpp"

#include "workspace/ip_allowlist.hpp"
#include "workspace/manager.hpp"
#include "workspace/members.hpp"

namespace quil::workspace {
namespace {

template <class T>
CommandResult answer(std::expected<T, CommandError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    return OrderedJson(std::move(*done));
  }
}

template <class T>
CommandResult list_answer(std::expected<std::vector<T>, CommandError> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  OrderedJson out = OrderedJson::array();
  for (const T& row : *rows) out.push_back(to_json(row));
  return out;
}

auth::AuthState& auth_of(CallContext& c) { return c.state<auth::AuthState>("authState"); }

void register_workspace_commands(CommandTable& table) {
  table.at_once("create_workspace", kStore, [](CallContext& c) {
    auto name = c.arg<std::string>("name");
    return answer(manager::create_workspace(c.state<db::DbState>(), auth_of(c), name));
  });
  table.at_once("get_workspace", kStore, [](CallContext& c) -> CommandResult {
    auto workspace = manager::get_workspace(c.state<db::DbState>(), auth_of(c), c.arg<std::string>("id"));
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    return to_json(*workspace);
  });
  table.at_once("update_workspace", kStore, [](CallContext& c) {
    auto [id, name] = c.args<std::string, std::string>("id", "name");
    return answer(manager::update_workspace(c.state<db::DbState>(), auth_of(c), id, name));
  });
  table.at_once("list_workspaces", kStore, [](CallContext& c) {
    return list_answer(manager::list_my_workspaces(c.state<db::DbState>(), auth_of(c)));
  });
}

void register_member_commands(CommandTable& table) {
  table.at_once("cmd_list_members", kStore, [](CallContext& c) {
    return list_answer(members::cmd_list_members(c.state<db::DbState>(), auth_of(c), c.arg<std::string>("workspaceId")));
  });
  table.at_once("cmd_update_role", kStore, [](CallContext& c) {
    auto [workspace_id, user_id, role] = c.args<std::string, std::string, std::string>("workspaceId", "userId", "role");
    return answer(members::cmd_update_role(c.state<db::DbState>(), auth_of(c), workspace_id, user_id, role));
  });
  table.at_once("cmd_remove_member", kStore, [](CallContext& c) {
    auto [workspace_id, user_id] = c.args<std::string, std::string>("workspaceId", "userId");
    return answer(members::cmd_remove_member(c.state<db::DbState>(), auth_of(c), workspace_id, user_id));
  });
  table.at_once("cmd_invite_member", kStore, [](CallContext& c) {
    auto [workspace_id, email, role] = c.args<std::string, std::string, std::string>("workspaceId", "email", "role");
    return answer(members::cmd_invite_member(c.state<db::DbState>(), auth_of(c), workspace_id, email, role));
  });
}

void register_allowlist_commands(CommandTable& table) {
  table.at_once("cmd_add_workspace_ip_allowlist", kStore, [](CallContext& c) -> CommandResult {
    auto [workspace_id, cidr, label] =
        c.args<std::string, std::string, std::optional<std::string>>("workspaceId", "cidr", "label");
    auto entry = ip_allowlist::cmd_add(c.state<db::DbState>(), auth_of(c), workspace_id, cidr, label);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return to_json(*entry);
  });
  table.at_once("cmd_list_workspace_ip_allowlist", kStore, [](CallContext& c) {
    return list_answer(ip_allowlist::cmd_list(c.state<db::DbState>(), auth_of(c), c.arg<std::string>("workspaceId")));
  });
  table.at_once("cmd_remove_workspace_ip_allowlist", kStore, [](CallContext& c) {
    return answer(ip_allowlist::cmd_remove(c.state<db::DbState>(), auth_of(c), c.arg<std::string>("entryId")));
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_workspace_commands(table);
  register_member_commands(table);
  register_allowlist_commands(table);
}

}  // namespace quil::workspace
