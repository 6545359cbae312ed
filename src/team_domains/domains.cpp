#include "team_domains/domains.hpp"

#include <array>

#include <fmt/format.h>

#include "team_share/cloud.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::team_domains {
namespace {

using util::JsonField;
using util::JsonRead;
using util::JsonReader;

constexpr std::string_view kAddPhrase = "ドメインの追加に失敗しました";
constexpr std::string_view kListPhrase = "ドメイン一覧の取得に失敗しました";
constexpr std::string_view kRemovePhrase = "ドメインの削除に失敗しました";

JsonRead<WorkspaceDomain> read_domain_row(JsonReader& in) {
  using D = WorkspaceDomain;
  static const std::array<JsonField<D>, 5> fields = {{
      {"id", "", true, util::read_member<&D::id>},
      {"workspace_id", "", true, util::read_member<&D::workspace_id>},
      {"domain", "", true, util::read_member<&D::domain>},
      {"added_by", "", false, util::read_member<&D::added_by>},
      {"created_at", "", true, util::read_member<&D::created_at>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct WorkspaceDomain", ""});
}

}  // namespace

OrderedJson to_json(const WorkspaceDomain& domain) {
  return QUIL_JSON_FIELDS(domain, id, workspace_id, domain, added_by, created_at);
}

std::string normalize_domain(std::string_view typed) {
  std::string_view text = util::trim_white_space(typed);
  while (text.starts_with('@')) text.remove_prefix(1);
  return util::unicode_lower(util::trim_white_space(text));
}

std::string add_domain_refusal(std::string_view error_body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCodes = {{
      {"free_email_domain", kFreeMailDomain},
      {"no_member_with_domain", kNoMemberWithDomain},
      {"admin_required", kAdminRequired},
      {"invalid_domain", kInvalidDomain},
  }};
  for (const auto& [code, message] : kCodes) {
    if (error_body.find(code) != std::string_view::npos) return std::string(message);
  }
  return fmt::format("{} ({})", kAddPhrase, error_body);
}

std::expected<void, CommandError> team_add_domain(auth::AuthState& auth, const security::KeyManager& keys,
                                                  std::string_view workspace_id, std::string_view domain) {
  auto ctx = team_share::resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  const std::string normalized = normalize_domain(domain);
  if (normalized.empty() || normalized.find('.') == std::string::npos) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(kInvalidDomain)});
  }
  OrderedJson body = OrderedJson::object();
  body["p_domain"] = normalized;
  body["p_workspace_id"] = workspace_id;
  auto reply = team_share::send(*ctx, {.method = "POST",
                                       .target = "/rest/v1/rpc/add_workspace_domain",
                                       .json_body = compact_json(body)});
  if (!reply) return std::unexpected(team_share::transport_failure(kAddPhrase, reply.error()));
  if (!reply->success()) {
    const std::string refusal = add_domain_refusal(team_share::err_body(*reply));
    const bool known = !refusal.starts_with(kAddPhrase);
    return std::unexpected(CommandError{known ? ErrorKind::InvalidInput : http::status_kind(reply->status), refusal});
  }
  util::logger("quil::team_domains")->info("Workspace domain added: {} (workspace {})", normalized, workspace_id);
  return {};
}

std::expected<std::vector<WorkspaceDomain>, CommandError> team_list_domains(auth::AuthState& auth,
                                                                            const security::KeyManager& keys,
                                                                            std::string_view workspace_id) {
  auto ctx = team_share::resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  auto reply = team_share::send(
      *ctx, {.method = "GET",
             .target = fmt::format("/rest/v1/workspace_domains?workspace_id=eq.{}&select=id,workspace_id,domain,"
                                   "added_by,created_at&order=created_at.asc",
                                   team_share::urlencoded(workspace_id))});
  if (!reply) return std::unexpected(team_share::transport_failure(kListPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(team_share::status_failure(kListPhrase, *reply));
  auto rows = util::read_whole(reply->body, [](JsonReader& in) {
    return util::read_list<WorkspaceDomain>(in, read_domain_row);
  });
  if (!rows) {
    return std::unexpected(
        CommandError{ErrorKind::ServiceFailed, fmt::format("レスポンスのパースに失敗しました: {}", rows.error().message())});
  }
  return std::move(*rows);
}

std::expected<void, CommandError> team_remove_domain(auth::AuthState& auth, const security::KeyManager& keys,
                                                     std::string_view domain_id) {
  auto ctx = team_share::resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  auto reply = team_share::send(*ctx, {.method = "DELETE",
                                       .target = "/rest/v1/workspace_domains?id=eq." + team_share::urlencoded(domain_id),
                                       .prefer = team_share::kPreferMinimal});
  if (!reply) return std::unexpected(team_share::transport_failure(kRemovePhrase, reply.error()));
  if (!reply->success()) return std::unexpected(team_share::status_failure(kRemovePhrase, *reply));
  return {};
}

}  // namespace quil::team_domains
