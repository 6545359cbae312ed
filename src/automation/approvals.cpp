#include "automation/approvals.hpp"

#include <openssl/evp.h>

#include <map>

#include <fmt/format.h>

#include "automation/actions.hpp"
#include "util/hex.hpp"
#include "util/json_fields.hpp"
#include "util/time.hpp"

namespace quil::automation {
namespace {

constexpr std::string_view kNothingToApprove = "このルールは承認の必要がありません";
constexpr std::string_view kRuleChanged = "ルールの内容が変わりました。内容を確かめてからもう一度承認してください";

std::string sha256_hex_of(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return util::hex_encode(std::span<const uint8_t>(digest, size));
}

// Every rule linked to a workspace rule: local id -> workspace rule id.
db::Result<std::map<std::string, std::string>> mirror_links(db::Connection& conn) {
  auto links = list_rule_links(conn);
  if (!links) return std::unexpected(links.error().error);
  std::map<std::string, std::string> out;
  for (RuleLink& link : *links) out.emplace(std::move(link.local_id), std::move(link.workspace_rule_id));
  return out;
}

// The approved fingerprint of every rule that has one.
db::Result<std::map<std::string, std::string>> approved_fingerprints(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT rule_id, fingerprint FROM automation_rule_approvals");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::string, std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.emplace(stmt->column_text(0), stmt->column_text(1));
  }
}

std::optional<std::string> destination_of(const ActionSpec& action) {
  if (action.action_type == "webhook") return parse_action_config_str(action.action_config, "url");
  if (action.action_type == "share_to_workspace") return parse_action_config_str(action.action_config, "workspace_id");
  if (action.action_type == "linear_issue") return parse_action_config_str(action.action_config, "team_id");
  return std::nullopt;
}

// The secret-store keys of the chain's webhooks that name their secret.
std::vector<std::string> webhook_secret_keys(const AutomationRule& rule) {
  std::vector<std::string> keys;
  for (const ActionSpec& action : action_chain(rule)) {
    if (action.action_type != "webhook") continue;
    if (auto ref = webhook_secret_ref(action.action_config)) keys.push_back(webhook_secret_key(rule.id, *ref));
  }
  return keys;
}

// The rule as stored, when it needs an approval; the error of check_approval otherwise.
std::expected<AutomationRule, CommandError> rule_to_approve(db::Connection& conn, std::string_view rule_id) {
  auto rule = load_rule_row(conn, rule_id);
  if (!rule) return std::unexpected(CommandError{ErrorKind::NotFound, fmt::format("ルールが見つかりません: {}", rule_id)});
  auto links = mirror_links(conn);
  if (!links) return std::unexpected(CommandError{"approval check failed: " + links.error().message()});
  if (!links->contains(rule->id) || !sends_data_out(*rule)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(kNothingToApprove)});
  }
  return std::move(*rule);
}

}  // namespace

bool sends_data_out(const AutomationRule& rule) {
  for (const ActionSpec& action : action_chain(rule)) {
    if (action.action_type != "insight") return true;
  }
  return false;
}

std::string rule_fingerprint(const AutomationRule& rule) {
  const nlohmann::json parts = {rule.prompt,          rule.meeting_type_filter, rule.action_type,
                                rule.action_config,   rule.conditions_json,     rule.actions_json};
  return sha256_hex_of(compact_json(parts));
}

db::Result<std::set<std::string>> rules_awaiting_approval(db::Connection& conn,
                                                          const std::vector<AutomationRule>& rules) {
  auto links = mirror_links(conn);
  if (!links) return std::unexpected(links.error());
  std::set<std::string> waiting;
  if (links->empty()) return waiting;
  auto approved = approved_fingerprints(conn);
  if (!approved) return std::unexpected(approved.error());
  for (const AutomationRule& rule : rules) {
    if (!links->contains(rule.id) || !sends_data_out(rule)) continue;
    auto it = approved->find(rule.id);
    if (it == approved->end() || it->second != rule_fingerprint(rule)) waiting.insert(rule.id);
  }
  return waiting;
}

OrderedJson to_json(const PendingApproval& pending) {
  OrderedJson actions = OrderedJson::array();
  for (const ApprovalAction& action : pending.actions) {
    actions.push_back(OrderedJson{{"action_type", action.action_type}, {"destination", or_null(action.destination)}});
  }
  OrderedJson out = QUIL_JSON_FIELDS(pending, rule_id, name, enabled, workspace_rule_id, fingerprint);
  out["actions"] = std::move(actions);
  out["needs_webhook_secret"] = pending.needs_webhook_secret;
  return out;
}

db::Result<std::vector<PendingApproval>> pending_approvals(db::Connection& conn) {
  auto rules = list_rule_rows(conn, RuleListing::EnabledFirst);
  if (!rules) return std::unexpected(rules.error().error);
  auto waiting = rules_awaiting_approval(conn, *rules);
  if (!waiting) return std::unexpected(waiting.error());
  auto links = mirror_links(conn);
  if (!links) return std::unexpected(links.error());
  std::vector<PendingApproval> out;
  for (const AutomationRule& rule : *rules) {
    if (!waiting->contains(rule.id)) continue;
    PendingApproval pending{.rule_id = rule.id,
                            .name = rule.name,
                            .enabled = rule.enabled,
                            .workspace_rule_id = links->at(rule.id),
                            .fingerprint = rule_fingerprint(rule),
                            .webhook_secret_keys = webhook_secret_keys(rule)};
    for (const ActionSpec& action : action_chain(rule)) {
      if (action.action_type == "insight") continue;
      pending.actions.push_back({action.action_type, destination_of(action)});
    }
    out.push_back(std::move(pending));
  }
  return out;
}

std::expected<std::vector<std::string>, CommandError> check_approval(db::Connection& conn,
                                                                     const ApprovalRequest& request) {
  auto rule = rule_to_approve(conn, request.rule_id);
  if (!rule) return std::unexpected(rule.error());
  if (rule_fingerprint(*rule) != request.fingerprint) {
    return std::unexpected(CommandError{ErrorKind::Conflict, std::string(kRuleChanged)});
  }
  return webhook_secret_keys(*rule);
}

std::expected<void, CommandError> record_approval(db::Connection& conn, const ApprovalRequest& request) {
  if (auto checked = check_approval(conn, request); !checked) return std::unexpected(checked.error());
  auto done = conn.execute(
      "INSERT INTO automation_rule_approvals (rule_id, fingerprint, approved_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(rule_id) DO UPDATE SET fingerprint = excluded.fingerprint, approved_at = excluded.approved_at",
      request.rule_id, request.fingerprint, util::now_rfc3339());
  if (!done) return std::unexpected(CommandError{"Failed to record the approval: " + done.error().message()});
  return {};
}

}  // namespace quil::automation
