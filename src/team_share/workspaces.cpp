#include "team_share/workspaces.hpp"

#include <fmt/format.h>

#include "team_share/cloud.hpp"
#include "util/json.hpp"

namespace quil::team_share {
namespace {

std::expected<CloudCtx, CommandError> workspace_ctx(auth::AuthState& auth, const security::KeyManager& keys) {
  auto ctx = resolve_ctx(auth, keys);
  if (ctx) return std::move(*ctx);
  if (ctx.error().kind == ErrorKind::NotPermitted) return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(kNotAuthenticated)});
  return std::unexpected(std::move(ctx.error()));
}

// The reply of a stored procedure, or "<op> req: ..." / "<op> <err_body>".
std::expected<std::string, CommandError> call_procedure(const CloudCtx& ctx, std::string_view op,
                                                        std::string_view procedure, std::string body) {
  auto reply =
      send(ctx, {.method = "POST", .target = fmt::format("/rest/v1/rpc/{}", procedure), .json_body = std::move(body)});
  if (!reply) {
    return std::unexpected(CommandError{http::error_kind(reply.error()), fmt::format("{} req: {}", op, reply.error().message())});
  }
  if (!reply->success()) {
    return std::unexpected(CommandError{http::status_kind(reply->status), fmt::format("{} {}", op, err_body(*reply))});
  }
  return std::move(reply->body);
}

std::expected<std::string, std::string> text_member(const nlohmann::json& row, const char* name, bool required) {
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) {
    if (!required) return std::string();
    return std::unexpected(fmt::format("missing field `{}`", name));
  }
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: field `{}` expects a string", name));
  return it->get<std::string>();
}

std::expected<std::vector<WorkspaceRef>, std::string> read_workspaces(std::string_view body) {
  auto parsed = util::parse_json_unique_keys(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<WorkspaceRef> out;
  for (const auto& row : *parsed) {
    if (!row.is_object()) return std::unexpected(std::string("invalid type: expected struct WorkspaceRef"));
    auto id = text_member(row, "id", true);
    auto name = text_member(row, "name", true);
    auto role = text_member(row, "role", true);
    auto joined = text_member(row, "joined_at", true);
    for (const auto* field : {&id, &name, &role, &joined}) {
      if (!*field) return std::unexpected(field->error());
    }
    out.push_back({std::move(*id), std::move(*name), std::move(*role), std::move(*joined)});
  }
  return out;
}

}  // namespace

std::expected<std::vector<WorkspaceRef>, CommandError> cloud_list_workspaces(auth::AuthState& auth,
                                                                             const security::KeyManager& keys) {
  auto ctx = workspace_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  auto body = call_procedure(*ctx, "list_workspaces", "list_my_workspaces", "{}");
  if (!body) return std::unexpected(body.error());
  auto list = read_workspaces(*body);
  if (!list) return std::unexpected(fmt::format("list_workspaces parse: {}", list.error()));
  return list;
}

std::expected<std::string, CommandError> cloud_create_workspace(auth::AuthState& auth, const security::KeyManager& keys,
                                                                std::string_view name) {
  auto ctx = workspace_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  OrderedJson request = OrderedJson::object();
  request["p_name"] = name;
  auto body = call_procedure(*ctx, "create_workspace", "create_workspace_with_owner", compact_json(request));
  if (!body) return std::unexpected(body.error());
  auto id = util::parse_json(*body);
  if (!id) return std::unexpected(fmt::format("create_workspace parse: {}", id.error()));
  if (!id->is_string()) return std::unexpected(std::string("create_workspace parse: invalid type: expected a string"));
  return id->get<std::string>();
}

}  // namespace quil::team_share
