#include "workflow/commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "google/service.hpp"
#include "integrations/notion.hpp"
#include "integrations/slack.hpp"
#include "security/key_manager.hpp"
#include "workflow/card_runs.hpp"
#include "workflow/cards.hpp"
#include "workflow/followup_commands.hpp"
#include "workflow/gmail_switch.hpp"
#include "workflow/invitation.hpp"
#include "workflow/recurring.hpp"

namespace quil::workflow {
namespace {

// A copy of the key manager, so its lock is never held while a service
// answers; none when its lock is broken (then only the environment counts).
std::optional<security::KeyManager> workflow_keys(CallContext& c) {
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) return **held;
  }
  return std::nullopt;
}

integrations::NotionClientMaker workflow_notion_maker(const std::optional<security::KeyManager>& keys) {
  return [keys](db::Connection& conn) {
    return integrations::NotionClient::from_keychain_or_env(conn, keys ? &*keys : nullptr);
  };
}

NotionCardServices workflow_card_services(CallContext& c) {
  return {.open = c.state<WorkflowRuntime>("runtime").open, .make_client = workflow_notion_maker(workflow_keys(c))};
}

ApprovalPayload workflow_pattern_args(CallContext& c) {
  auto [title, participants, kinds] =
      c.args<std::string, std::vector<std::string>, std::vector<std::string>>("meetingTitle", "participants", "cardKinds");
  return {.meeting_title = std::move(title), .participants = std::move(participants), .card_kinds = std::move(kinds)};
}

}  // namespace

namespace {

// The cards of a meeting and what each card does.
void register_card_commands(CommandTable& table) {
  table.at_once("workflow_get_cards_for_meeting", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    const std::string meeting_id = c.arg<std::string>("meetingId");
    const auto keys = workflow_keys(c);
    const CardInputs inputs{.slack_configured =
                                integrations::SlackClient::from_keychain_or_env(keys ? &*keys : nullptr).has_url()};
    auto cards = build_cards(c.state<db::DbState>(), meeting_id, inputs);
    if (!cards) return std::unexpected(cards.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& card : *cards) out.push_back(to_json(card));
    return out;
  });
  table.when_done("workflow_execute_action_items", kStore | kSecrets, [](CallContext& c) {
    return workflow_execute_action_items(workflow_card_services(c), c.arg<std::string>("meetingId"));
  });
  table.when_done("workflow_execute_decisions_to_db", kStore | kSecrets, [](CallContext& c) {
    return workflow_execute_decisions_to_db(workflow_card_services(c), c.arg<std::string>("meetingId"));
  });
  table.when_done("workflow_execute_slack_share", kStore | kSecrets, [](CallContext& c) {
    const std::string meeting_id = c.arg<std::string>("meetingId");
    const auto keys = workflow_keys(c);
    return workflow_execute_slack_share(c.state<WorkflowRuntime>("runtime").open,
                                        integrations::SlackClient::from_keychain_or_env(keys ? &*keys : nullptr),
                                        meeting_id);
  });
  table.when_done("workflow_execute_monthly_update", kStore | kSecrets, [](CallContext& c) {
    auto [meeting_id, target_doc_id, filter] =
        c.args<std::string, std::string, std::optional<std::string>>("meetingId", "targetDocId", "filterSource");
    return workflow_execute_monthly_update(c.state<db::DbState>(), workflow_card_services(c), meeting_id,
                                           target_doc_id, filter);
  });
  table.at_once("workflow_build_ics", kStore, [](CallContext& c) {
    return workflow_build_ics(c.state<db::DbState>(), c.arg<std::string>("meetingId"));
  });
  table.when_done("workflow_execute_followup_email_draft", kStore | kSecrets, [](CallContext& c) {
    const std::string meeting_id = c.arg<std::string>("meetingId");
    const auto keys = workflow_keys(c);
    return workflow_execute_followup_email_draft(c.state<db::DbState>(), meeting_id, workflow_notion_maker(keys),
                                                 followup_models(keys ? &*keys : nullptr));
  });
  table.when_done("followup_create_gmail_draft", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    const std::string meeting_id = c.arg<std::string>("meetingId");
    if (!gmail_draft_built()) return std::unexpected(CommandError(ErrorKind::NotConfigured, std::string(kGmailDraftOff)));
    const auto keys = workflow_keys(c);
    const GmailDraftServices services{.calendar = c.try_state<google::GoogleCalendarState>(),
                                      .models = followup_models(keys ? &*keys : nullptr),
                                      .open = c.state<WorkflowRuntime>("runtime").open};
    return create_gmail_followup_draft(c.state<db::DbState>(), services, meeting_id);
  });
}

// The recurring meetings' patterns and their approvals.
void register_recurring_commands(CommandTable& table) {
  table.at_once("recurring_check_pattern", kStore, [](CallContext& c) {
    return recurring_check_pattern(c.state<db::DbState>(), workflow_pattern_args(c));
  });
  table.at_once("recurring_record_approval", kStore, [](CallContext& c) {
    return recurring_record_approval(c.state<db::DbState>(), c.arg_with("payload", read_approval_payload));
  });
  table.at_once("recurring_record_rejection", kStore, [](CallContext& c) {
    return recurring_record_rejection(c.state<db::DbState>(), workflow_pattern_args(c));
  });
  table.at_once("recurring_set_auto_approve", kStore, [](CallContext& c) {
    auto [hash, enabled] = c.args<std::string, bool>("patternHash", "enabled");
    return recurring_set_auto_approve(c.state<db::DbState>(), hash, enabled);
  });
  table.at_once("recurring_delete_pattern", kStore, [](CallContext& c) {
    return recurring_delete_pattern(c.state<db::DbState>(), c.arg<std::string>("patternHash"));
  });
  table.at_once("recurring_list_active", kStore, [](CallContext& c) { return recurring_list_active(c.state<db::DbState>()); });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_card_commands(table);
  register_recurring_commands(table);
}

}  // namespace quil::workflow
