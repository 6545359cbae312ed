// Automation rules shared through a cloud team workspace (the backend's
// workspace_automations): a user publishes one of their rules to a
// workspace, as "shared" or "enforced", and every member mirrors the
// workspace's rules into their own rule list, where a mirror is an ordinary
// rule that remembers the workspace rule it came from. A shared rule
// arrives switched off and each member decides; an enforced one is switched
// on at every pull. A rule no longer published is switched off here at the
// next pull of its workspace, once.
//
// What travels is what a rule does, never a secret: a webhook's signing
// secret stays in the publisher's secret store, and a secret found in a
// pulled configuration is dropped. A mirror that sends meetings out runs
// only once this user approved it (automation/approvals.hpp).
//
// Requests follow team_share/cloud.hpp; the shared store is locked only
// around local reads and writes, never during a request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "automation/rule_rows.hpp"
#include "db/db.hpp"
#include "security/key_manager.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::team_automation {

using automation::AutomationRule;

// One published rule as a pull reads it. Missing condition_json or
// action_config read as an empty object, a missing action_type as
// "insight"; id, workspace_id, name, prompt and scope are required
// strings (null fails too).
struct WorkspaceAutomation {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string prompt;
  nlohmann::json condition_json = nlohmann::json::object();
  std::string action_type = "insight";
  nlohmann::json action_config = nlohmann::json::object();
  std::string scope;
};
// {"id","workspace_id","name","prompt","condition_json","action_type",
// "action_config","scope"} in this order.
OrderedJson to_json(const WorkspaceAutomation& rule);

// The rows of a pull's reply; the reader's text when it is not an array of
// such rows.
std::expected<std::vector<WorkspaceAutomation>, std::string> read_workspace_automations(std::string_view body);

std::string_view default_action_type();

// The rule with this id. Error: "ルールが見つかりません: <store's text>".
std::expected<AutomationRule, std::string> load_local_rule(db::Connection& conn, std::string_view rule_id);

// The publish body: workspace_id, name, prompt, condition_json (the
// conditions parsed; an empty object for blank or unreadable ones),
// action_type, action_config (parsed, an empty object when unreadable,
// without any "secret" member), scope and created_by, keys in ascending
// order. Error: "invalid scope: <scope> (must be "shared" or "enforced")".
std::expected<nlohmann::json, std::string> build_workspace_automation_payload(const AutomationRule& rule,
                                                                              std::string_view workspace_id,
                                                                              std::string_view created_by,
                                                                              std::string_view scope);

// The mirror of a workspace rule: the existing mirror's id (else a new UUID
// v4) and flag (enforced: on; a new shared mirror: off), the workspace's
// name, prompt and action type, an empty filter and further actions, the
// conditions as compact text ("" for an empty object), and the action
// configuration as compact text without a "secret" member; a webhook's
// configuration names its secret by a "secret_ref" UUID (kept when the
// workspace gives one, else made from the workspace rule's id, so every
// pull gives the same).
AutomationRule build_mirror_rule(const WorkspaceAutomation& rule, const std::optional<automation::MirrorRow>& existing);

// team_share_automation_rule: publishes the rule. Errors: the cloud
// context's, "DB ロックに失敗: <lock>", load_local_rule's, the scope error
// (nothing sent), "ワークスペースへの共有に失敗しました: <client>", "ワークスペースへの
// 共有に失敗しました (<err_body>)". Blocks for the request.
std::expected<void, CommandError> share_automation_rule(db::DbState& db, auth::AuthState& auth,
                                                        const security::KeyManager& keys, std::string_view rule_id,
                                                        std::string_view workspace_id, std::string_view scope);

// team_pull_workspace_automations: the workspace's published rules, each
// mirrored locally (one statement at a time: a failure leaves the rows
// before it mirrored), then the mirrors of this workspace whose rule was
// not returned switched off. Errors: the cloud context's, "ワークスペースの
// オートメーション取得に失敗しました: <client>" / " (<err_body>)", "レスポンスのパース
// に失敗しました: <reader>" (nothing mirrored), "DB ロックに失敗: <lock>",
// "find_local_mirror failed: <db>", "upsert_mirror_rule failed: <db>",
// "withdrawn rules check failed: <db>".
std::expected<std::vector<WorkspaceAutomation>, CommandError> pull_workspace_automations(
    db::DbState& db, auth::AuthState& auth, const security::KeyManager& keys, std::string_view workspace_id);

// team_list_local_rule_links: [{"local_id","workspace_rule_id"}]. Errors:
// "DB ロックに失敗: <lock>", "prepare failed: <db>", "query failed: <db>".
std::expected<std::vector<automation::RuleLink>, CommandError> team_list_local_rule_links(db::DbState& db);
OrderedJson to_json(const automation::RuleLink& link);

}  // namespace quil::team_automation
