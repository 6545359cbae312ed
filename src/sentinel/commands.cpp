#include "sentinel/commands.hpp"

#include <future>

#include "auth/session.hpp"
#include "command/command.hpp"
#include "llm/runtime.hpp"
#include "sentinel/classifier.hpp"
#include "sentinel/titles.hpp"
#include "util/log.hpp"

namespace quil::sentinel {
namespace {

constexpr size_t kMostBulkTopics = 20;

CommandError command_error(const SentinelError& e) { return {error_kind(e), e.message()}; }

template <class T>
CommandResult answer_list(const SentinelResult<std::vector<T>>& rows) {
  if (!rows) return std::unexpected(command_error(rows.error()));
  OrderedJson out = OrderedJson::array();
  for (const T& row : *rows) out.push_back(to_json(row));
  return out;
}

OrderedJson watches_json(const std::vector<Watch>& watches) {
  OrderedJson out = OrderedJson::array();
  for (const Watch& w : watches) out.push_back(to_json(w));
  return out;
}

uint32_t classified_limit(std::optional<uint16_t> lookback_hours) {
  if (!lookback_hours) return 480;
  return std::max<uint32_t>(50, 20u * *lookback_hours);
}

// One run over every watch the user sees: their own, then the local ones
// (each stored under its own owner); the rows added.
SentinelResult<uint32_t> run_visible(const CrawlSources& sources, const std::string& db_path, const std::string& user) {
  auto added = run_once(sources, db_path, user);
  if (!added || user == kLocalOwner) return added;
  auto local = run_once(sources, db_path, kLocalOwner);
  if (!local) return local;
  return *added + *local;
}

}  // namespace

std::string acting_user(const CallContext& c) {
  if (auto* auth = c.try_state<auth::AuthState>()) {
    if (auto held = auth->slot.lock(); held && (*held)->session && !(*held)->session->user_id.empty()) {
      return (*held)->session->user_id;
    }
  }
  return "local";
}

namespace {

// The watches: adding, listing, switching, removing.
void register_sentinel_watch_commands(CommandTable& table) {
  table.at_once("sentinel_add_watch", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [page_user, vertical, topic] = c.args<std::string, std::string, std::string>("userId", "vertical", "topic");
    (void)page_user;
    auto watch = add_watch(runtime.db_path, acting_user(c), vertical, topic, kTopicWatch);
    if (!watch) return std::unexpected(command_error(watch.error()));
    return to_json(*watch);
  });
  table.at_once("sentinel_bulk_add_watches", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [page_user, vertical, topics] =
        c.args<std::string, std::string, std::vector<std::string>>("userId", "vertical", "topics");
    (void)page_user;
    const std::string user = acting_user(c);
    std::vector<Watch> added;
    for (size_t i = 0; i < topics.size() && i < kMostBulkTopics; ++i) {
      auto watch = add_watch(runtime.db_path, user, vertical, topics[i], kTopicWatch);
      if (watch) {
        added.push_back(std::move(*watch));
      } else {
        util::logger("quil::sentinel")->warn("bulk_add_watches: '{}' failed: {}", topics[i], watch.error().message());
      }
    }
    return watches_json(added);
  });
  table.at_once("sentinel_list_watches", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    (void)c.arg<std::string>("userId");
    return answer_list(list_visible_watches(runtime.db_path, acting_user(c)));
  });
  table.at_once("sentinel_toggle_watch", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [id, enabled] = c.args<int64_t, bool>("watchId", "enabled");
    if (auto done = toggle_watch(runtime.db_path, acting_user(c), id, enabled); !done) {
      return std::unexpected(command_error(done.error()));
    }
    return OrderedJson(nullptr);
  });
  table.at_once("sentinel_remove_watch", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    const auto id = c.arg<int64_t>("watchId");
    if (auto done = remove_watch(runtime.db_path, acting_user(c), id); !done) {
      return std::unexpected(command_error(done.error()));
    }
    return OrderedJson(nullptr);
  });
}

// The signals the crawls gathered.
void register_sentinel_signal_commands(CommandTable& table) {
  table.at_once("sentinel_recent_signals", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [page_user, limit] = c.args<std::string, std::optional<uint32_t>>("userId", "limit");
    (void)page_user;
    return answer_list(recent_signals_filtered(runtime.db_path, acting_user(c), limit.value_or(50), {}));
  });
  table.at_once("sentinel_classified_signals", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [page_user, hours] = c.args<std::string, std::optional<uint16_t>>("userId", "lookbackHours");
    (void)page_user;
    auto rows = recent_signals_filtered(runtime.db_path, acting_user(c), classified_limit(hours), {});
    if (!rows) return std::unexpected(command_error(rows.error()));
    return to_json(classify_signals(*rows));
  });
}

// The benchmark titles' watches and a crawl run now.
void register_sentinel_crawl_commands(CommandTable& table) {
  table.at_once("sentinel_bootstrap_benchmark_watches", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    (void)c.arg<std::string>("userId");
    const std::string user = acting_user(c);
    std::vector<Watch> added;
    for (const TrackedTitle& t : kBenchmarkTitles) {
      auto watch = add_watch(runtime.db_path, user, "anime-ip", t.display_title, kTopicWatch);
      if (watch) {
        added.push_back(std::move(*watch));
      } else {
        util::logger("quil::sentinel")
            ->warn("bootstrap_benchmark_watches: '{}' failed: {}", t.display_title, watch.error().message());
      }
    }
    return watches_json(added);
  });
  // The crawl, on the background lane, reads the watches, adds rows to
  // sentinel_signals and asks the sources with keys from the secret store.
  table.when_done("sentinel_run_now", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto& sentinel = c.state<SentinelRuntime>("sentinel");
    (void)c.arg<std::string>("userId");
    auto done = std::make_shared<std::promise<SentinelResult<uint32_t>>>();
    auto answer = done->get_future();
    sentinel.spawn([done, sources = sentinel.sources, db_path = runtime.db_path, user = acting_user(c)] {
      done->set_value(run_visible(sources, db_path, user));
    });
    SentinelResult<uint32_t> added = std::unexpected(SentinelError::source("sentinel: the crawl was dropped (quitting)"));
    try {
      added = answer.get();
    } catch (const std::future_error&) {
      // The lane closed before the run started: the application is quitting.
    }
    if (!added) return std::unexpected(command_error(added.error()));
    return OrderedJson(*added);
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_sentinel_watch_commands(table);
  register_sentinel_signal_commands(table);
  register_sentinel_crawl_commands(table);
}

}  // namespace quil::sentinel
