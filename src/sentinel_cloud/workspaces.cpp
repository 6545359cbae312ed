#include "sentinel_cloud/workspaces.hpp"

#include <fmt/format.h>

namespace quil::sentinel_cloud {
namespace {

team_share::BackendCall function_call(std::string_view function, std::string body) {
  return {.method = "POST", .target = fmt::format("/rest/v1/rpc/{}", function), .json_body = std::move(body)};
}

std::expected<OrderedJson, CommandError> records_of(std::string_view label, const team_share::BackendCall& call,
                                                    const SentinelCloudCtx& ctx,
                                                    std::span<const std::string_view> fields) {
  auto reply = send_checked(ctx, label, call);
  if (!reply) return std::unexpected(reply.error());
  auto records = read_text_records(reply->body, fields);
  if (!records) return std::unexpected(parse_failure(label, records.error()));
  return records;
}

}  // namespace

std::expected<OrderedJson, std::string> read_text_records(std::string_view body,
                                                          std::span<const std::string_view> fields) {
  auto parsed = util::parse_json_unique_keys(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  OrderedJson out = OrderedJson::array();
  for (const auto& row : *parsed) {
    if (!row.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
    OrderedJson record = OrderedJson::object();
    for (std::string_view field : fields) {
      auto it = row.find(field);
      if (it == row.end()) return std::unexpected(fmt::format("missing field `{}`", field));
      if (!it->is_string()) return std::unexpected(fmt::format("invalid type: field `{}` expects a string", field));
      record[std::string(field)] = it->get<std::string>();
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::expected<OrderedJson, CommandError> cloud_list_members(const SentinelCloudCtx& ctx, std::string_view workspace_id) {
  return records_of("list_members",
                    function_call("list_workspace_members", function_body({{"p_workspace_id", workspace_id}})), ctx,
                    kMemberFields);
}

std::expected<std::string, CommandError> cloud_invite_member(const SentinelCloudCtx& ctx, std::string_view workspace_id,
                                                             std::string_view email, std::string_view role) {
  auto reply = send_checked(
      ctx, "invite_member",
      function_call("invite_to_workspace",
                    function_body({{"p_workspace_id", workspace_id}, {"p_email", email}, {"p_role", role}})));
  if (!reply) return std::unexpected(reply.error());
  auto value = decode("invite_member", reply->body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) return std::unexpected(parse_failure("invite_member", "invalid type: expected a string"));
  return value->get<std::string>();
}

std::expected<OrderedJson, CommandError> cloud_list_invites(const SentinelCloudCtx& ctx, std::string_view workspace_id) {
  return records_of("list_invites",
                    function_call("list_workspace_invites", function_body({{"p_workspace_id", workspace_id}})), ctx,
                    kInviteFields);
}

std::expected<void, CommandError> cloud_revoke_invite(const SentinelCloudCtx& ctx, std::string_view invite_id) {
  auto reply = send_checked(ctx, "revoke_invite", function_call("revoke_invite", function_body({{"p_invite_id", invite_id}})));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<int64_t, CommandError> cloud_accept_invites(const SentinelCloudCtx& ctx) {
  auto reply = send_checked(ctx, "accept_invites", function_call("accept_pending_invites", "{}"));
  if (!reply) return std::unexpected(reply.error());
  auto value = decode("accept_invites", reply->body);
  if (!value) return std::unexpected(value.error());
  if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t{INT64_MAX}) {
    return std::unexpected(parse_failure("accept_invites", "invalid value: integer out of range for i64"));
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::unexpected(parse_failure("accept_invites", "invalid type: expected i64"));
}

std::expected<OrderedJson, CommandError> cloud_list_my_invites(const SentinelCloudCtx& ctx) {
  const std::string target = fmt::format("/rest/v1/workspace_invites?status={}&select={}&order={}",
                                         team_share::urlencoded("eq.pending"),
                                         team_share::urlencoded("id,workspace_id,role,created_at,expires_at"),
                                         team_share::urlencoded("created_at.desc"));
  return records_of("list_my_invites", {.method = "GET", .target = target}, ctx, kMyInviteFields);
}

}  // namespace quil::sentinel_cloud
