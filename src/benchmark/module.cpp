#include "benchmark/module.hpp"

#include "benchmark/commands.hpp"
#include "benchmark/startup.hpp"

namespace quil::benchmark {
namespace {

using module::StepResult;

// The default CSV file into the timeline while it is empty, on a thread of
// its own so start-up never waits for it; it only logs.
StepResult start_benchmark_import(module::StartupContext& c) {
  return c.start_startup_thread([db_path = (c.paths().app_data / db::kDbFileName).string()](std::stop_token)
                                    -> std::expected<void, std::string> {
    auto_import_if_needed(db_path);
    return {};
  });
}

}  // namespace

module::Module descriptor() {
  return {.name = "benchmark",
          .tables = {"benchmark_timeline_events", "benchmark_analysis_cache", "benchmark_pending_imports"},
          .commands = {register_commands},
          .steps = {{"benchmark import thread", {"start-up tables and seeds"}, start_benchmark_import}}};
}

}  // namespace quil::benchmark
