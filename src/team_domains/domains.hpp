// Company e-mail domains of a cloud team workspace (the backend's
// workspace_domains, written through its procedure add_workspace_domain): an
// administrator registers the company's domains, and a colleague who signs
// in with an address of one is joined to the workspace by the backend
// (auth/workspace_join.hpp makes that call after every sign-in).
//
// The backend decides who may register, whether a domain is acceptable (a
// free-mail domain is not) and which workspaces a user joins; this side
// normalises what was typed, refuses the plainly malformed before sending
// anything, and says the backend's refusals in Japanese. Nothing is stored
// locally. Requests follow team_share/cloud.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "security/key_manager.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::team_domains {

// One registered domain: {"id","workspace_id","domain","added_by",
// "created_at"} in this order, added_by null when the backend names no one.
struct WorkspaceDomain {
  std::string id;
  std::string workspace_id;
  std::string domain;
  std::optional<std::string> added_by;
  std::string created_at;
};
OrderedJson to_json(const WorkspaceDomain& domain);

// The messages of a refused or malformed domain.
inline constexpr std::string_view kInvalidDomain = "有効なドメインを入力してください (例: example.com)";
inline constexpr std::string_view kFreeMailDomain =
    "フリーメールのドメイン (gmail.com 等) は登録できません。会社ドメインのみ追加できます";
inline constexpr std::string_view kNoMemberWithDomain =
    "そのドメインの確認済みメンバーがまだこのワークスペースにいません。先に該当ドメインのメンバーをメール招待してください";
inline constexpr std::string_view kAdminRequired = "ドメインの追加には管理者権限が必要です";

// The typed text without Unicode white space at both ends and without its
// leading at-signs (however many), trimmed again and lower-cased by the full
// Unicode mapping. Never fails.
std::string normalize_domain(std::string_view typed);

// The message for a refusal of the register procedure: the first of the
// codes free_email_domain, no_member_with_domain, admin_required and
// invalid_domain that occurs in error_body, else "ドメインの追加に失敗しました
// (<error_body>)".
std::string add_domain_refusal(std::string_view error_body);

// Registers the normalised domain for the workspace (its id sent exactly as
// given). Errors, in the order they are checked: the cloud context's (not
// signed in, backend not configured), kInvalidDomain (empty after
// normalising, or without a full stop; nothing sent), "ドメインの追加に失敗し
// ました: <client's failure>", and add_domain_refusal's. Blocks for the
// request; thread-safe.
std::expected<void, CommandError> team_add_domain(auth::AuthState& auth, const security::KeyManager& keys,
                                                  std::string_view workspace_id, std::string_view domain);

// The workspace's domains, oldest registration first (the backend's
// order). Errors: the context's, "ドメイン一覧の取得に失敗しました: <client>",
// "ドメイン一覧の取得に失敗しました (<err_body>)", "レスポンスのパースに失敗しました:
// <reader>" (a row without id, workspace_id, domain or created_at).
std::expected<std::vector<WorkspaceDomain>, CommandError> team_list_domains(auth::AuthState& auth,
                                                                            const security::KeyManager& keys,
                                                                            std::string_view workspace_id);

// Deletes the registration; an id that matches no row (or one the backend
// lets this user not delete) also succeeds. Errors: the context's,
// "ドメインの削除に失敗しました: <client>", "ドメインの削除に失敗しました (<err_body>)".
std::expected<void, CommandError> team_remove_domain(auth::AuthState& auth, const security::KeyManager& keys,
                                                     std::string_view domain_id);

}  // namespace quil::team_domains
