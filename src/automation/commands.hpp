// The automation commands the pages call. The rules themselves are read
// and saved by the insights commands (get_automation_rules,
// upsert_automation_rule, toggle_automation_rule).
#pragma once

#include <optional>
#include <string_view>

#include "automation/actions.hpp"
#include "automation/approvals.hpp"
#include "automation/webhook.hpp"
#include "command/command.hpp"
#include "security/key_manager.hpp"

namespace quil::automation {

void register_commands(CommandTable& table);

namespace cmd {

// Sends sample_payload() to url signed with secret, both exactly as given
// (an empty secret signs with an empty key). null on success, else the
// text of send_webhook. Blocks for the delivery.
CommandResult automation_test_webhook(std::string_view url, std::string_view secret,
                                      const WebhookDelivery& delivery = {});

// A new secret from generate_secret(). Never fails.
CommandResult generate_webhook_secret();

// The page command run_automation_retroactive {ruleId, meetingIds} answers
// {runId, total} at once, or refuses more than kMaxRetroactiveMeetings
// meetings (InvalidInput) or an unknown application-data folder ("Failed to
// resolve app data dir: <why>"), touching no meeting. The run then works
// through the meetings in order, kRetroactiveBatch at a time: after each
// batch but the last {runId, done, total} (kRetroactiveProgressEvent), at
// the end {runId, summary} (kRetroactiveDoneEvent, the RetroactiveSummary).
inline constexpr size_t kMaxRetroactiveMeetings = 1000;
inline constexpr size_t kRetroactiveBatch = 10;
inline constexpr std::string_view kRetroactiveProgressEvent = "automation://retroactive-progress";
inline constexpr std::string_view kRetroactiveDoneEvent = "automation://retroactive-done";

// {ruleId, meetingIds} -> RetroactiveSummary. Error: "Failed to resolve app
// data dir: <why>" (no meeting touched). Blocks for every meeting.
CommandResult run_automation_retroactive(const std::filesystem::path& app_data, const RunEnvironment& env,
                                         std::string_view rule_id, const std::vector<std::string>& meeting_ids);

// {limit} -> [{rule_id, rule_name, meeting_id, meeting_title, run_at,
// status}], newest first. Error: "Failed to list automation runs: <db>".
CommandResult list_automation_runs(db::Connection& conn, int64_t limit);

// {} -> [PendingApproval], the rules mirrored from a workspace that wait
// for this user's approval before they send anything out. Error: "Failed
// to list rule approvals: <db>".
CommandResult automation_pending_approvals(db::DbState& db, const std::optional<security::KeyManager>& keys);

// {ruleId, fingerprint, webhookSecret?} -> null: approves the rule as the
// user was shown it (the fingerprint of automation_pending_approvals). A
// given webhook secret is stored for each webhook of the rule, in the secret
// store only. Errors: check_approval's, kWebhookSecretNeeded, the secret
// store's. The store's lock is not held while the secret store answers.
CommandResult automation_approve_rule(db::DbState& db, const std::optional<security::KeyManager>& keys,
                                      const ApprovalRequest& request);

}  // namespace cmd

}  // namespace quil::automation
