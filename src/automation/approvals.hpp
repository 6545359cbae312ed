// Rules mirrored from a cloud team workspace were written by someone else.
// Before such a rule sends anything of this user's meetings out of this
// machine (any action of its chain but an insight: a webhook, a Slack
// post, a mail, a CRM record, a Notion page, a team share), this user
// approves it as it stands. What was approved is the rule's fingerprint;
// once the rule does something else (a pull brought a changed rule, or it
// was edited here), it waits for approval again. Until then the runs pass
// it over, switched on or not. The user's own rules need no approval.
//
// The approvals live in automation_rule_approvals, one row per rule.
// Every function runs on a connection the caller holds.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automation/rule_rows.hpp"
#include "db/sqlite.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::automation {

// Whether an action of the rule's chain (action_chain) is not an insight.
bool sends_data_out(const AutomationRule& rule);

// The lower-case hex SHA-256 of what the rule does: its prompt, filter,
// action type and configuration, conditions and further actions (not its
// name, id or on/off flag).
std::string rule_fingerprint(const AutomationRule& rule);

// Why a run over past meetings did not run a rule waiting for approval.
inline constexpr std::string_view kAwaitingApproval =
    "チームから共有されたこのルールはまだ承認されていません。自動化の画面で内容を確かめて承認してください";

// The ids among rules that wait for approval: mirrors (a workspace_rule_id
// is set) that send data out and whose approval, if any, is of another
// fingerprint. Error: the store's.
db::Result<std::set<std::string>> rules_awaiting_approval(db::Connection& conn,
                                                          const std::vector<AutomationRule>& rules);

// One action as the approval shows it: its type and where it sends (a
// webhook's url, a team share's workspace_id, a Linear team_id), null when
// the type names no destination of its own.
struct ApprovalAction {
  std::string action_type;
  std::optional<std::string> destination;
};

// A rule waiting for approval: {"rule_id","name","enabled",
// "workspace_rule_id","fingerprint","actions","needs_webhook_secret"}.
struct PendingApproval {
  std::string rule_id;
  std::string name;
  bool enabled = false;
  std::string workspace_rule_id;
  std::string fingerprint;
  std::vector<ApprovalAction> actions;
  // Where the chain's webhooks keep their signing secrets in the secret
  // store (webhook_secret_key); not shown.
  std::vector<std::string> webhook_secret_keys;
  // One of them holds no secret of this user's yet, so the approval must
  // bring one (the publisher's never travels). Filled by the caller, who
  // asks the secret store without holding the store's lock.
  bool needs_webhook_secret = false;
};
OrderedJson to_json(const PendingApproval& pending);

// Every rule waiting for approval, in the order of the rule list (enabled
// first). Error: the store's.
db::Result<std::vector<PendingApproval>> pending_approvals(db::Connection& conn);

// The approval of one rule as the page asks for it: the rule and the
// fingerprint the user was shown, and a signing secret for its webhooks.
struct ApprovalRequest {
  std::string rule_id;
  std::string fingerprint;
  std::optional<std::string> webhook_secret;  // blank: none given
};

// Checks a request against the rule as stored now and answers the
// secret-store keys of its webhooks (each must hold a secret, or receive
// the request's, before the approval is recorded). Errors: "ルールが見つかり
// ません: <id>" (not found), "このルールは承認の必要がありません" (not a mirror, or
// it sends nothing out), "ルールの内容が変わりました。内容を確かめてからもう一度承認し
// てください" (another fingerprint: conflict).
std::expected<std::vector<std::string>, CommandError> check_approval(db::Connection& conn,
                                                                     const ApprovalRequest& request);

// "Webhook の署名シークレットを入力してください": a webhook without a stored secret
// and none given.
inline constexpr std::string_view kWebhookSecretNeeded = "Webhook の署名シークレットを入力してください";

// Records the approval of the fingerprint, when the rule still has it
// (else check_approval's errors); replaces an earlier one.
std::expected<void, CommandError> record_approval(db::Connection& conn, const ApprovalRequest& request);

}  // namespace quil::automation
