#include "insights/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "insights/commands.hpp"
#include "insights/generation.hpp"
#include "insights/insight_trigger.hpp"
#include "insights/meeting_rows.hpp"
#include "insights/rules.hpp"
#include "insights/schema.hpp"
#include "insights/suggestions.hpp"
#include "llm/notes_prompt.hpp"
#include "meetings/record_events.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"

namespace quil::insights {
namespace {

using module::StepResult;

// The weekly digest to Slack and by e-mail, in the machine's time zone.
// Pre-meeting suggestions: one engine over the store's folder, its
// commands serialised by its lock.
StepResult register_suggestion_engine(module::StartupContext& c) {
  c.manage_new<insights::SuggestionEngineState>(insights::SuggestionEngine(c.paths().app_data));
  return {};
}

// Insight rules run by themselves once a meeting's notes are final (see
// insight_trigger.hpp): each run is long work on connections of its own,
// with the models the secret store's keys allow at that moment.
StepResult register_insight_runs(module::StartupContext& c) {
  std::optional<security::KeyManager> keys;
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) keys.emplace(**held);
  }
  if (!keys) return {};
  auto runner = std::make_shared<insights::InsightRunner>();
  runner->spawn = [&c](std::function<void()> task) { c.spawn_long(std::move(task)); };
  runner->run = {[open = c.own_connection()]() -> std::expected<db::Connection, std::string> {
                   auto conn = open();
                   if (!conn) return std::unexpected(conn.error().message());
                   return std::move(*conn);
                 },
                 [keys = std::move(*keys)] { return insights::insight_models_from_keychain_or_env(keys); },
                 llm::new_prompt_nonce};
  c.manage_new<insights::InsightTrigger>(meetings::record_events(), runner);
  c.manage(std::move(runner));
  return {};
}

// Suggestions and insight results go with a meeting deleted for good; the
// start-up purges that follow delete meetings too.
StepResult add_insight_row_deleters(module::StartupContext&) {
  insights::add_meeting_row_deleters();
  return {};
}

StepResult seed_insights_tables(db::Connection& conn, module::StartupContext&) {
  if (auto done = insights::seed_default_rules(conn); !done) {
    util::logger("quil::app")->warn("failed to seed automation rules: {}", done.error());
  }
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "insights",
          .tables = {"insight_results", "suggestions"},
          .create_tables = create_tables,
          .seed_tables = seed_insights_tables,
          .commands = {register_commands},
          .steps = {{"meeting-row deleters", {}, add_insight_row_deleters},
                    {"suggestion engine", {}, register_suggestion_engine},
                    {"insight runs", {"secret store", "field-encryption key"}, register_insight_runs}},
          .follow_ups = {insights_target()}};
}

}  // namespace quil::insights
