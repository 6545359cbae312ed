// The automation commands the pages call. The rules themselves are read
// and saved by the insights commands (get_automation_rules,
// upsert_automation_rule, toggle_automation_rule).
#pragma once

#include "automation/actions.hpp"
#include "automation/webhook.hpp"
#include "command/command.hpp"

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

// {ruleId, meetingIds} -> RetroactiveSummary. Error: "Failed to resolve app
// data dir: <why>" (no meeting touched). Blocks for every meeting.
CommandResult run_automation_retroactive(const std::filesystem::path& app_data, const RunEnvironment& env,
                                         std::string_view rule_id, const std::vector<std::string>& meeting_ids);

// {limit} -> [{rule_id, rule_name, meeting_id, meeting_title, run_at,
// status}], newest first. Error: "Failed to list automation runs: <db>".
CommandResult list_automation_runs(db::Connection& conn, int64_t limit);

}  // namespace cmd

}  // namespace quil::automation
