#include "automation/crm_tools.hpp"

#include <fmt/format.h>
#include <optional>

#include "automation/actions.hpp"
#include "integrations/hubspot.hpp"
#include "integrations/linear.hpp"
#include "integrations/salesforce.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::automation {
namespace {

auto crm_tools_log() { return util::logger("quil::automation"); }

// A copy, so the secret store's lock is not held while a service answers.
std::optional<security::KeyManager> crm_tools_keys(util::Guarded<security::KeyManager>* keys) {
  if (keys == nullptr) return std::nullopt;
  if (auto held = keys->lock()) return **held;
  return std::nullopt;
}

// The entries' errors as one, "<prefix><first>; <second>; ...", of the
// first one's kind and code: the page says why by them.
CommandError crm_tools_joined(std::string prefix, const std::vector<CommandError>& errors) {
  std::string out = std::move(prefix);
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += "; ";
    out += errors[i].text();
  }
  return errors.empty() ? CommandError(std::move(out)) : errors.front().with_text(std::move(out));
}

ActionResult run_linear_issue(util::Guarded<security::KeyManager>* keys, const ActionRequest& r) {
  const auto held = crm_tools_keys(keys);
  integrations::linear::LinearClient client =
      integrations::linear::LinearClient::from_keychain_or_env(held ? &*held : nullptr);
  if (!client.has_key()) {
    crm_tools_log()->info("[automation] linear_issue skipped for {}: not connected", r.meeting_id);
    return ActionEffect::Nothing;
  }
  const std::optional<std::string> team_id = parse_action_config_str(r.action.action_config, "team_id");
  if (!team_id) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "linear_issue action missing team_id in action_config"});
  }
  const auto& items = r.bundle.notes.action_items;
  if (items.empty()) {
    crm_tools_log()->info("[automation] linear_issue: no action items for {}, skipping", r.meeting_id);
    return ActionEffect::Nothing;
  }
  const auto records =
      integrations::linear::create_issues_for_action_items(client, *team_id, r.bundle.meta.title, items);
  size_t created = 0;
  std::vector<CommandError> errors;
  for (const auto& record : records) {
    if (record.created) ++created;
    if (record.error) errors.push_back(*record.error);
  }
  crm_tools_log()->info("[automation] linear_issue created {}/{} issues for {}", created, records.size(),
                        r.meeting_id);
  if (created == 0 && !errors.empty()) {
    return std::unexpected(crm_tools_joined("linear_issue: all issues failed: ", errors));
  }
  return created == 0 ? ActionEffect::Nothing : ActionEffect::Wrote;
}

ActionResult run_hubspot_log(util::Guarded<security::KeyManager>* keys, const ActionRequest& r) {
  const auto held = crm_tools_keys(keys);
  integrations::hubspot::HubSpotClient client =
      integrations::hubspot::HubSpotClient::from_keychain_or_env(held ? &*held : nullptr);
  if (!client.has_token()) {
    crm_tools_log()->info("[automation] hubspot_log skipped for {}: not connected", r.meeting_id);
    return ActionEffect::Nothing;
  }
  const std::vector<std::string> emails = invitee_emails(r.bundle.match_context);
  if (emails.empty()) {
    crm_tools_log()->info("[automation] hubspot_log: no invitee emails for {}, skipping", r.meeting_id);
    return ActionEffect::Nothing;
  }
  const auto records = integrations::hubspot::log_meeting_to_contacts(client, emails, r.bundle.meta.title,
                                                                      r.bundle.meta.date, r.bundle.notes.summary);
  return crm_outcome(records, "hubspot_log", "notes", r.meeting_id);
}

ActionResult run_salesforce_log(util::Guarded<security::KeyManager>* keys, const ActionRequest& r) {
  const auto held = crm_tools_keys(keys);
  integrations::salesforce::SalesforceClient client =
      integrations::salesforce::SalesforceClient::from_keychain_or_env(held ? &*held : nullptr);
  if (!client.configured()) {
    crm_tools_log()->info("[automation] salesforce_log skipped for {}: not connected", r.meeting_id);
    return ActionEffect::Nothing;
  }
  const std::vector<std::string> emails = invitee_emails(r.bundle.match_context);
  if (emails.empty()) {
    crm_tools_log()->info("[automation] salesforce_log: no invitee emails for {}, skipping", r.meeting_id);
    return ActionEffect::Nothing;
  }
  std::vector<std::string> decisions;
  for (const auto& d : r.bundle.notes.decisions) decisions.push_back(d.content);
  std::vector<std::string> tasks;
  for (const auto& item : r.bundle.notes.action_items) tasks.push_back(item.task);
  const auto records = integrations::salesforce::log_meeting_to_contacts(
      client, emails, r.bundle.meta.title, r.bundle.meta.date, r.bundle.notes.summary, decisions, tasks);
  return crm_outcome(records, "salesforce_log", "tasks", r.meeting_id);
}

}  // namespace

std::vector<std::string> invitee_emails(const MatchContext& context) {
  std::vector<std::string> out;
  for (const std::string& e : context.attendee_emails) {
    if (e.find('@') != std::string::npos) out.push_back(e);
  }
  return out;
}

ActionResult crm_outcome(const std::vector<integrations::ContactLogOutcome>& records, std::string_view action,
                         std::string_view written_noun, std::string_view meeting_id) {
  size_t written = 0;
  std::vector<CommandError> errors;
  for (const auto& record : records) {
    if (record.written) ++written;
    if (record.error) errors.push_back(*record.error);
  }
  crm_tools_log()->info("[automation] {} wrote {} {} ({} emails checked) for {}", action, written, written_noun,
                        records.size(), meeting_id);
  if (written == 0 && !errors.empty()) {
    return std::unexpected(crm_tools_joined(fmt::format("{}: all writes failed: ", action), errors));
  }
  return written == 0 ? ActionEffect::Nothing : ActionEffect::Wrote;
}

std::vector<module::WorkTool> crm_work_tools() {
  return {
      {.action_type = "linear_issue",
       .connected =
           [](const ActionHost& host) {
             const auto held = crm_tools_keys(host.keys);
             return integrations::linear::LinearClient::from_keychain_or_env(held ? &*held : nullptr).has_key();
           },
       .run = [](const ActionHost& host, const ActionRequest& r) { return run_linear_issue(host.keys, r); }},
      {.action_type = "hubspot_log",
       .connected =
           [](const ActionHost& host) {
             const auto held = crm_tools_keys(host.keys);
             return integrations::hubspot::HubSpotClient::from_keychain_or_env(held ? &*held : nullptr).has_token();
           },
       .run = [](const ActionHost& host, const ActionRequest& r) { return run_hubspot_log(host.keys, r); }},
      {.action_type = "salesforce_log",
       .connected =
           [](const ActionHost& host) {
             const auto held = crm_tools_keys(host.keys);
             return integrations::salesforce::SalesforceClient::from_keychain_or_env(held ? &*held : nullptr)
                 .configured();
           },
       .run = [](const ActionHost& host, const ActionRequest& r) { return run_salesforce_log(host.keys, r); }},
  };
}

}  // namespace quil::automation
