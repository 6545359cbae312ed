#include "automation/commands.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "auth/session.hpp"
#include "automation/approvals.hpp"
#include "automation/runner.hpp"
#include "automation/tools.hpp"
#include "command/events.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::automation {

namespace {

// A copy of the secret store, so no lock of it is held while it answers.
std::optional<security::KeyManager> secret_store_of(CallContext& c) {
  auto* keys = c.try_state<security::KeyManagerState>();
  if (keys == nullptr) return std::nullopt;
  auto held = keys->lock();
  if (!held) return std::nullopt;
  return **held;
}

bool holds_secret(const std::optional<security::KeyManager>& keys, std::string_view key) {
  if (!keys) return false;
  auto found = keys->get_key(key);
  return found && *found && !(*found)->empty();
}

}  // namespace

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

CommandResult automation_pending_approvals(db::DbState& db, const std::optional<security::KeyManager>& keys) {
  std::vector<PendingApproval> pending;
  {
    auto held = db.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    auto listed = automation::pending_approvals(**held);
    if (!listed) return std::unexpected("Failed to list rule approvals: " + listed.error().message());
    pending = std::move(*listed);
  }
  OrderedJson out = OrderedJson::array();
  for (PendingApproval& rule : pending) {
    for (const std::string& key : rule.webhook_secret_keys) {
      if (!holds_secret(keys, key)) rule.needs_webhook_secret = true;
    }
    out.push_back(to_json(rule));
  }
  return out;
}

CommandResult automation_approve_rule(db::DbState& db, const std::optional<security::KeyManager>& keys,
                                      const ApprovalRequest& request) {
  std::vector<std::string> secret_keys;
  {
    auto held = db.lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    auto checked = check_approval(**held, request);
    if (!checked) return std::unexpected(checked.error());
    secret_keys = std::move(*checked);
  }
  const std::string secret(util::trim_white_space(request.webhook_secret.value_or("")));
  for (const std::string& key : secret_keys) {
    if (secret.empty()) {
      if (!holds_secret(keys, key)) return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(kWebhookSecretNeeded)});
      continue;
    }
    if (!keys) return std::unexpected(CommandError{ErrorKind::NotConfigured, "the secret store is not available for the webhook secret"});
    if (auto stored = keys->set_key(key, secret); !stored) return std::unexpected(stored.error());
  }
  auto held = db.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  if (auto done = record_approval(**held, request); !done) return std::unexpected(done.error());
  util::logger("quil::automation")->info("[automation] rule {} approved", request.rule_id);
  return OrderedJson(nullptr);
}

}  // namespace cmd

namespace {

// Starts a run of one rule over past meetings on the waiting lane and
// answers its id at once.
CommandResult start_retroactive_run(CallContext& c) {
  auto args = c.args<std::string, std::vector<std::string>>("ruleId", "meetingIds");
  const std::string rule_id = std::move(std::get<0>(args));
  std::vector<std::string> meeting_ids = std::move(std::get<1>(args));
  if (meeting_ids.size() > cmd::kMaxRetroactiveMeetings) {
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput, fmt::format("一度に実行できる会議は {} 件までです（{} 件が選ばれました）",
                                             cmd::kMaxRetroactiveMeetings, meeting_ids.size())});
  }
  const std::filesystem::path app_data = c.paths().app_data;
  if (app_data.empty()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured,
                                        "Failed to resolve app data dir: the application-data directory is not set"});
  }
  const auto* runner = c.try_state<AutomationRunner>();
  StoreOpener open = runner != nullptr ? runner->open : store_opener_for(app_data);
  auto host = std::make_shared<const ActionHost>(ActionHost{.db = c.try_state<db::DbState>(),
                                                            .auth = c.try_state<auth::AuthState>(),
                                                            .keys = c.try_state<security::KeyManagerState>(),
                                                            .tools = c.try_state<WorkTools>(),
                                                            .open = open});
  const std::string run_id = util::new_uuid_v4();
  const size_t total = meeting_ids.size();
  EventSink* events = &c.events();
  // Queued under a name of its own: the runs waiting their turn never
  // hold up the next call's answer.
  c.spawn_waiting("retroactive run", [=, meeting_ids = std::move(meeting_ids)] {
    const RunEnvironment env{open, host.get()};
    RetroactiveSummary all;
    for (size_t from = 0; from < total; from += cmd::kRetroactiveBatch) {
      const size_t to = std::min(total, from + cmd::kRetroactiveBatch);
      RetroactiveSummary part = automation::run_automation_retroactive(
          env, rule_id, std::vector<std::string>(meeting_ids.begin() + from, meeting_ids.begin() + to));
      all.applied += part.applied;
      all.skipped += part.skipped;
      all.errors += part.errors;
      for (RetroactiveOutcome& outcome : part.results) all.results.push_back(std::move(outcome));
      if (to < total) {
        events->emit(std::string(cmd::kRetroactiveProgressEvent),
                     OrderedJson{{"runId", run_id}, {"done", to}, {"total", total}});
      }
    }
    events->emit(std::string(cmd::kRetroactiveDoneEvent), OrderedJson{{"runId", run_id}, {"summary", to_json(all)}});
  });
  return OrderedJson{{"runId", run_id}, {"total", total}};
}

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("automation_pending_approvals", kStore | kSecrets, [](CallContext& c) {
    return cmd::automation_pending_approvals(c.state<db::DbState>(), secret_store_of(c));
  });
  table.at_once("automation_approve_rule", kStore | kSecrets, [](CallContext& c) {
    auto [rule_id, fingerprint, secret] =
        c.args<std::string, std::string, std::optional<std::string>>("ruleId", "fingerprint", "webhookSecret");
    return cmd::automation_approve_rule(c.state<db::DbState>(), secret_store_of(c),
                                        ApprovalRequest{rule_id, fingerprint, secret});
  });
  // A delivery may wait twice the 15-second time-out on a slow receiver:
  // it runs beside every other call, touching nothing of theirs.
  table.when_done("automation_test_webhook", kNothing, [](CallContext& c) {
    auto [url, secret] = c.args<std::string, std::string>("url", "secret");
    return cmd::automation_test_webhook(url, secret);
  });
  table.at_once("generate_webhook_secret", kNothing, [](CallContext&) { return cmd::generate_webhook_secret(); });
  // A run over past meetings may wait half a minute a meeting on a receiver
  // that hangs: the call answers at once and the run goes on the lane of
  // calls that wait, telling the pages by events how far it is and how it
  // ended. Each meeting opens connections of its own: the run holds no
  // shared state while it works. It writes automation_run_log, and the
  // rules' actions read their secrets and keys from the secret store and
  // may share a meeting (team_share's rows).
  table.when_done("run_automation_retroactive", kStore | kSecrets,
                  [](CallContext& c) { return start_retroactive_run(c); });
  table.at_once("list_automation_runs", kStore, [](CallContext& c) -> CommandResult {
    auto limit = c.arg<std::optional<int64_t>>("limit").value_or(100);
    auto held = c.state<db::DbState>().lock();
    if (!held) return std::unexpected(db::lock_error(held.error()));
    return cmd::list_automation_runs(**held, limit);
  });
}

}  // namespace quil::automation
