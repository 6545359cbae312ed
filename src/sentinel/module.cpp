#include "sentinel/module.hpp"

#include <cstdlib>

#include "security/key_manager.hpp"
#include "sentinel/bootstrap.hpp"
#include "sentinel/commands.hpp"
#include "sentinel/schedule.hpp"
#include "sentinel/schema.hpp"
#include "sentinel/store.hpp"
#include "util/log.hpp"
#include "verticals/commands.hpp"

namespace quil::sentinel {
namespace {

using module::StepResult;

constexpr std::chrono::milliseconds kHour{3'600'000};

std::chrono::milliseconds crawl_period() {
  const char* text = std::getenv("QUIL_SENTINEL_CRAWL_PERIOD_MS");
  if (text == nullptr) return kHour;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) return kHour;
  return std::chrono::milliseconds(value);
}

std::string db_path_of(module::StartupContext& c) { return (c.paths().app_data / db::kDbFileName).string(); }

StepResult register_sentinel_runtime(module::StartupContext& c) {
  auto* keys = c.try_state<security::KeyManagerState>();
  auto copy_keys = [keys]() -> std::optional<security::KeyManager> {
    if (keys == nullptr) return std::nullopt;
    auto held = keys->lock();
    if (!held) return std::nullopt;
    return **held;
  };
  // The gatherings' shared lane; without one each source runs on the crawl's thread.
  std::shared_ptr<util::WorkLane> lane;
  if (auto* shared = c.try_state<verticals::GatherLane>()) lane = shared->lane;
  auto gather_lane = [lane] { return lane; };
  c.manage_new<SentinelRuntime>(SentinelRuntime{.sources = default_sources(copy_keys, gather_lane),
                                                .spawn = [&c](std::function<void()> f) { c.spawn(std::move(f)); }});
  return {};
}

StepResult start_sentinel_crawl(module::StartupContext& c) {
  if (!local_crawl_enabled()) {
    util::logger("quil::sentinel")
        ->info("sentinel: local crawl disabled (QUIL_SENTINEL_LOCAL_CRAWL) — cloud crawler owns scraping");
    return {};
  }
  auto* runtime = c.try_state<SentinelRuntime>();
  if (runtime == nullptr) return {};
  const CrawlSources sources = runtime->sources;
  const std::string db_path = db_path_of(c);
  const auto period = crawl_period();
  auto hourly = c.start_thread()([sources, db_path, period](std::stop_token stop) {
    run_on_grid(TickClock::real(stop), period, false, [&] {
      auto log = util::logger("quil::sentinel");
      // Every owner with watches: the local ones and each user who signed
      // in and added some.
      auto owners = watch_owners(db_path);
      if (!owners) {
        log->warn("sentinel: scan failed: {}", owners.error().message());
        return;
      }
      for (const std::string& owner : *owners) {
        auto added = run_once(sources, db_path, owner);
        if (added) {
          log->info("sentinel: scan inserted {} new signal(s)", *added);
        } else {
          log->warn("sentinel: scan failed: {}", added.error().message());
        }
      }
    }, stop);
  });
  if (!hourly) util::logger("quil::sentinel")->warn("sentinel: hourly crawl not started: {}", hourly.error());
  return {};
}

StepResult start_subreddit_bootstrap(module::StartupContext& c) {
  if (!local_crawl_enabled()) return {};
  auto* runtime = c.try_state<SentinelRuntime>();
  if (runtime == nullptr) return {};
  CrawlSources sources = runtime->sources;
  const std::string db_path = db_path_of(c);
  auto spawn_long = [&c](std::function<void()> f) { c.spawn_long(std::move(f)); };
  auto started = c.start_thread()([sources, db_path, spawn_long](std::stop_token stop) mutable {
    sources.sleep = util::stoppable_sleeper(stop);
    bootstrap_subreddit_watches(sources, db_path, spawn_long);
  });
  if (!started) util::logger("quil::sentinel")->warn("sentinel: subreddit bootstrap not started: {}", started.error());
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "sentinel",
          .tables = {"sentinel_watches", "sentinel_signals"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .needs = {"verticals"},
          .steps = {{"sentinel runtime", {"secret store"}, register_sentinel_runtime},
                    {"sentinel hourly crawl", {"sentinel runtime"}, start_sentinel_crawl},
                    {"subreddit bootstrap", {"sentinel runtime"}, start_subreddit_bootstrap}}};
}

}  // namespace quil::sentinel
