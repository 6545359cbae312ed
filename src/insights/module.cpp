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
#include "insights/rules.hpp"
#include "insights/suggestions.hpp"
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

StepResult create_insights_tables(db::Connection& conn, module::StartupContext&) {
  if (auto done = insights::seed_default_rules(conn); !done) {
    util::logger("quil::app")->warn("failed to seed automation rules: {}", done.error());
  }
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "insights",
          .tables = {"insight_results", "suggestions", "sentinel_watches", "sentinel_signals", "sentinel_signals_local_cache", "sentinel_sync_watermark", "competitor_snapshots", "external_signal_cache", "pack_result_cache"},
          .create_tables = create_insights_tables,
          .commands = {register_commands},
          .steps = {{"suggestion engine", 420, register_suggestion_engine}}};
}

}  // namespace quil::insights
