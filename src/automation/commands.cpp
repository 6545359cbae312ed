#include "automation/commands.hpp"

#include "auth/session.hpp"
#include "automation/runner.hpp"
#include "security/key_manager.hpp"

namespace quil::automation {

namespace cmd {

CommandResult automation_test_webhook(std::string_view url, std::string_view secret, const WebhookDelivery& delivery) {
  auto sent = send_webhook(url, secret, sample_payload(), delivery);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return OrderedJson(nullptr);
}

CommandResult generate_webhook_secret() { return OrderedJson(generate_secret()); }

CommandResult run_automation_retroactive(const std::filesystem::path& app_data, const RunEnvironment& env,
                                         std::string_view rule_id, const std::vector<std::string>& meeting_ids) {
  if (app_data.empty()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured,
                                        "Failed to resolve app data dir: the application-data directory is not set"});
  }
  return to_json(automation::run_automation_retroactive(env, rule_id, meeting_ids));
}

CommandResult list_automation_runs(db::Connection& conn, int64_t limit) {
  auto runs = automation::list_automation_runs(conn, limit);
  if (!runs) return std::unexpected("Failed to list automation runs: " + runs.error().message());
  OrderedJson out = OrderedJson::array();
  for (const AutomationRun& run : *runs) out.push_back(to_json(run));
  return out;
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  // A delivery may wait twice the 15-second time-out on a slow receiver:
  // it runs beside every other call, touching nothing of theirs.
  table.when_done("automation_test_webhook", kNothing, [](CallContext& c) {
    auto [url, secret] = c.args<std::string, std::string>("url", "secret");
    return cmd::automation_test_webhook(url, secret);
  });
  table.at_once("generate_webhook_secret", kNothing, [](CallContext&) { return cmd::generate_webhook_secret(); });
  // Each meeting opens connections of its own and posts to outside
  // services: the call holds no shared state while it works.
  table.when_done("run_automation_retroactive", kNothing, [](CallContext& c) {
    auto [rule_id, meeting_ids] = c.args<std::string, std::vector<std::string>>("ruleId", "meetingIds");
    const ActionHost host{c.try_state<db::DbState>(), c.try_state<auth::AuthState>(),
                          c.try_state<security::KeyManagerState>()};
    auto runner = installed_runner();
    RunEnvironment env{runner != nullptr ? runner->open : store_opener_for(c.paths().app_data), &host};
    return cmd::run_automation_retroactive(c.paths().app_data, env, rule_id, meeting_ids);
  });
  table.at_once("list_automation_runs", kStore, [](CallContext& c) -> CommandResult {
    auto limit = c.arg<std::optional<int64_t>>("limit").value_or(100);
    auto held = c.state<db::DbState>().lock();
    if (!held) return std::unexpected(db::lock_error_text(held.error()));
    return cmd::list_automation_runs(**held, limit);
  });
}

}  // namespace quil::automation
