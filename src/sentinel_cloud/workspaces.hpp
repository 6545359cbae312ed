// A cloud workspace's members and invitations, as the backend's server
// functions give them (Parts of the request shape: context.hpp).
//
//   cloud_list_members    rpc list_workspace_members {p_workspace_id}   [CloudMember]
//   cloud_invite_member   rpc invite_to_workspace {p_email, p_role, p_workspace_id}   the backend's JSON string
//   cloud_list_invites    rpc list_workspace_invites {p_workspace_id}   [CloudInvite]
//   cloud_revoke_invite   rpc revoke_invite {p_invite_id}               nothing; the body is not read
//   cloud_accept_invites  rpc accept_pending_invites {}                 workspaces joined (a JSON integer)
//   cloud_list_my_invites GET workspace_invites?status=eq.pending&select=...&order=created_at.desc
//                                                                       [MyPendingInvite], newest first
// Arguments go to the backend as given: no trimming, no check of an
// address's form or of a role; the backend decides who may do what.
// Records are read strictly: every field present as a JSON string (a
// missing, null or non-string field, or a key given twice, fails the whole
// answer with "<label> parse: ..."), other keys dropped; the pages get
// exactly the listed keys in the listed order, lists in the order received.
// Labels: list_members, invite_member, list_invites, revoke_invite,
// accept_invites, list_my_invites. Thread-safe; each call blocks for up to
// the 30-second client's time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sentinel_cloud/context.hpp"

namespace quil::sentinel_cloud {

// The keys of each record, in the order the pages get them.
inline constexpr std::string_view kMemberFields[] = {"user_id", "email", "role", "joined_at"};
inline constexpr std::string_view kInviteFields[] = {"id", "email", "role", "status", "created_at", "expires_at"};
inline constexpr std::string_view kMyInviteFields[] = {"id", "workspace_id", "role", "created_at", "expires_at"};

// A JSON array of records whose fields are all texts, read strictly (see
// above); the error is the reader's text without the label.
std::expected<OrderedJson, std::string> read_text_records(std::string_view body, std::span<const std::string_view> fields);

std::expected<OrderedJson, CommandError> cloud_list_members(const SentinelCloudCtx& ctx, std::string_view workspace_id);
std::expected<std::string, CommandError> cloud_invite_member(const SentinelCloudCtx& ctx, std::string_view workspace_id,
                                                             std::string_view email, std::string_view role);
std::expected<OrderedJson, CommandError> cloud_list_invites(const SentinelCloudCtx& ctx, std::string_view workspace_id);
std::expected<void, CommandError> cloud_revoke_invite(const SentinelCloudCtx& ctx, std::string_view invite_id);
std::expected<int64_t, CommandError> cloud_accept_invites(const SentinelCloudCtx& ctx);
std::expected<OrderedJson, CommandError> cloud_list_my_invites(const SentinelCloudCtx& ctx);

}  // namespace quil::sentinel_cloud
