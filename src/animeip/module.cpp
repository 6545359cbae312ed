#include "animeip/module.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "animeip/commands.hpp"
#include "animeip/scheduler.hpp"
#include "animeip/store.hpp"
#include "sentinel/schedule.hpp"
#include "sentinel/store.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"

namespace quil::animeip {
namespace {

using module::StepResult;

constexpr std::chrono::milliseconds kDay{86'400'000};

db::Result<void> create_tracker_tables(db::Connection& conn) {
  if (auto done = ensure_tables(conn); !done) return module::tables_failed("failed to create title tracker tables", done.error().message());
  return {};
}

StepResult start_title_crawl(module::StartupContext& c) {
  if (!sentinel::local_crawl_enabled()) return {};
  const std::string db_path = (c.paths().app_data / db::kDbFileName).string();
  auto started = c.start_thread()([db_path](std::stop_token stop) {
    const util::Sleeper sleep = util::stoppable_sleeper(stop);
    sentinel::run_on_grid(sentinel::TickClock::real(stop), kDay, true, [&] {
      auto summary = run_crawl_for_owners(db_path, "local", sleep);
      if (summary) {
        util::logger("quil::animeip::scheduler")
            ->info("[animeip] crawl cycle ok: buzz_rows={} events_added={}", summary->buzz_rows, summary->events_added);
      } else {
        fmt::print(stderr, "[animeip] crawl cycle failed: {}\n", summary.error());
      }
    }, stop);
  });
  if (!started) util::logger("quil::animeip")->warn("[animeip] title crawl not started: {}", started.error());
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "animeip",
          .tables = {"ip_timeline_events", "sns_buzz_metrics"},
          .create_tables = create_tracker_tables,
          .commands = {register_commands},
          .steps = {{"title crawl scheduler", {"start-up tables and seeds"}, start_title_crawl}}};
}

}  // namespace quil::animeip
