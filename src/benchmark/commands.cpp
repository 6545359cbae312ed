#include "benchmark/commands.hpp"

#include <filesystem>
#include <atomic>
#include <memory>
#include <system_error>

#include "benchmark/csv_import.hpp"
#include "benchmark/downloads.hpp"
#include "benchmark/llm_client.hpp"
#include "benchmark/model_labels.hpp"
#include "benchmark/patterns.hpp"
#include "benchmark/recommendations.hpp"
#include "benchmark/historical_crawl.hpp"
#include "benchmark/metric_refresh.hpp"
#include "benchmark/review.hpp"
#include "benchmark/rule_labels.hpp"
#include "benchmark/startup.hpp"
#include "benchmark/store.hpp"
#include "command/events.hpp"
#include "llm/runtime.hpp"
#include "pal/platform.hpp"
#include "security/key_manager.hpp"
#include "sentinel/commands.hpp"
#include "sentinel/store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::benchmark {
namespace {

// A byte array from the page: integers 0-255 only.
std::expected<std::string, std::string> decode_bytes(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(detail::expected_sequence(value));
  std::string out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto byte = detail::decode<uint8_t>(element);
    if (!byte) return std::unexpected(byte.error());
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

CommandResult saved(std::expected<std::string, CommandError> path) {
  if (path) return OrderedJson(std::move(*path));
  return std::unexpected(std::move(path.error()));
}

// A handle on the shared secret store; the process's own when the managed
// one's lock is broken, since reading a key does not need that lock.
security::KeyManager benchmark_keychain(CallContext& c) {
  auto held = c.state<security::KeyManagerState>("keychain").lock();
  if (!held) return security::KeyManager(pal::libsecret_secret_store(), std::make_shared<security::SecretCache>());
  return **held;
}

CommandResult count_or_error(std::expected<size_t, CommandError> count) {
  if (!count) return std::unexpected(std::move(count.error()));
  return OrderedJson(*count);
}

}  // namespace

namespace cmd {

std::expected<ImportReport, CommandError> import_benchmark_csv(const std::string& db_path,
                                                               const std::optional<std::string>& csv_path,
                                                               const pal::ChosenPaths& chosen) {
  // A page names a file only through the open dialog: any other path (typed,
  // or made up by a page) is refused before the file system is asked.
  if (csv_path && (!std::filesystem::path(*csv_path).is_absolute() || !chosen.may_open(*csv_path))) {
    return std::unexpected(CommandError{
        ErrorKind::NotPermitted, "このファイルは読み込めません: ファイル選択ダイアログで選んだファイルだけを取り込めます"});
  }
  std::optional<std::string> path = csv_path ? csv_path : default_csv_path();
  if (!path) return std::unexpected(CommandError("import_benchmark_csv: HOME env not set"));
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    return std::unexpected(CommandError{ErrorKind::NotFound, "CSV not found: " + util::quote_for_display(*path)});
  }
  return import_csv_to_db(*path, db_path);
}

}  // namespace cmd

namespace {

// The timeline's events: listing, counting, patterns, summaries, analysis.
void register_event_commands(CommandTable& table) {
  table.at_once("list_benchmark_events", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    EventFilter filter;
    std::tie(filter.ip_id, filter.layer, filter.from_date, filter.to_date) =
        c.args<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
               std::optional<std::string>>("ipId", "layer", "fromDate", "toDate");
    auto events = list_events(runtime.db_path, filter);
    if (!events) return std::unexpected(events.error());
    OrderedJson out = OrderedJson::array();
    for (const BenchmarkEvent& e : *events) out.push_back(to_json(e));
    return out;
  });
  table.at_once("benchmark_event_count", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto count = count_events(runtime.db_path);
    if (!count) return std::unexpected(count.error());
    return OrderedJson(*count);
  });
  table.at_once("extract_benchmark_patterns", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto patterns = extract_patterns(runtime.db_path, c.arg<std::optional<std::vector<std::string>>>("targetIps"));
    if (!patterns) return std::unexpected(patterns.error());
    OrderedJson out = OrderedJson::array();
    for (const BenchmarkPattern& p : *patterns) out.push_back(to_json(p));
    return out;
  });
  table.at_once("generate_summaries_rule", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    return count_or_error(run_rule_summaries(runtime.db_path, c.arg<std::optional<std::string>>("ipId")));
  });
  table.when_done("generate_summaries_llm", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto ip_id = c.arg<std::optional<std::string>>("ipId");
    return count_or_error(generate_event_summaries(runtime.db_path, ip_id, benchmark_keychain(c)));
  });
  table.when_done("analyze_benchmark", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [target_ip, target_status, force_refresh] =
        c.args<std::string, std::string, std::optional<bool>>("targetIp", "targetStatus", "forceRefresh");
    auto analysis = analyze_benchmark(runtime.db_path, target_ip, target_status, force_refresh.value_or(false),
                                      benchmark_keychain(c));
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    return to_json(*analysis);
  });
}

// The CSV import and the review of what it brought in.
void register_import_review_commands(CommandTable& table) {
  // A large file takes seconds: the import runs beside the commands answered
  // at once, which get into the store between its batches.
  table.when_done("import_benchmark_csv", kStore | kFiles, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto& platform = c.state<pal::Platform>("services");
    if (!platform.chosen_paths) return std::unexpected(CommandError("import_benchmark_csv: no open dialog record"));
    auto report = cmd::import_benchmark_csv(runtime.db_path, c.arg<std::optional<std::string>>("csvPath"), *platform.chosen_paths);
    if (!report) return std::unexpected(report.error());
    return to_json(*report);
  });
  table.at_once("list_unvalidated_events", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [ip_id, limit] = c.args<std::optional<std::string>, std::optional<int64_t>>("ipId", "limit");
    auto events = list_unvalidated_events(runtime.db_path, ip_id, limit);
    if (!events) return std::unexpected(events.error());
    OrderedJson out = OrderedJson::array();
    for (const UnvalidatedEvent& e : *events) out.push_back(to_json(e));
    return out;
  });
  table.at_once("record_event_validation", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [event_id, status, note] =
        c.args<int64_t, std::string, std::optional<std::string>>("eventId", "status", "note");
    auto done = record_event_validation(runtime.db_path, event_id, status, note, std::chrono::system_clock::now());
    if (!done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
  table.at_once("delete_unverifiable_events", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [status_in, dry_run] = c.args<std::vector<std::string>, std::optional<bool>>("statusIn", "dryRun");
    auto count = delete_unverifiable_events(runtime.db_path, status_in, dry_run.value_or(true));
    if (!count) return std::unexpected(count.error());
    return OrderedJson(*count);
  });
}

// What the outside sources say: metrics, the historical crawl, its signals.
void register_source_commands(CommandTable& table) {
  // Writes the events' metrics into benchmark_timeline_events, asking the
  // sources with keys from the secret store.
  table.when_done("refresh_event_metrics", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    const std::string db_path = c.state<llm::AppRuntime>("runtime").db_path;
    auto ip_id = c.arg<std::optional<std::string>>("ipId");
    const security::KeyManager keys = benchmark_keychain(c);
    auto report = run_refresh(db_path, ip_id, refresh_sources_from_env(&keys));
    if (!report) return std::unexpected(report.error());
    return to_json(*report);
  });
  // The back-fill takes minutes: it runs on the background lane, one at a
  // time, and the call answers as soon as it has started; the pages learn
  // how far it is and how it ended by events. It reads the back-fill's
  // watches and adds rows to sentinel_signals, asking the sources with keys
  // from the secret store.
  table.when_done("crawl_historical_sns", kStore | kSecrets, [](CallContext& c) -> CommandResult {
    const std::string db_path = c.state<llm::AppRuntime>("runtime").db_path;
    auto& lane = c.state<sentinel::SentinelRuntime>("sentinel");
    security::KeyManager keys = benchmark_keychain(c);
    EventSink* events = &c.events();
    // Whoever holds the claim runs the one crawl; it is given back when the
    // run ends or is dropped unrun (quitting).
    static std::atomic<bool> crawl_running{false};
    if (crawl_running.exchange(true)) return std::unexpected(CommandError{ErrorKind::Busy, std::string(kCrawlBusy)});
    struct Claim {
      ~Claim() { crawl_running = false; }
    };
    auto claim = std::make_shared<Claim>();
    lane.spawn([claim, db_path, keys, events]() mutable {
      CrawlOptions options;
      options.progress = [events](const CrawlProgress& p) {
        util::logger("quil::benchmark::historical_crawl")
            ->info("[historical_crawl] {}/{} {} {}", p.title + 1, p.titles, p.ip_id, p.source);
        events->emit(std::string(kCrawlProgressEvent), to_json(p));
      };
      auto report = crawl_historical_all(db_path, crawl_clients_from_env(&keys), options);
      OrderedJson done = OrderedJson::object();
      if (report) {
        done["report"] = to_json(*report);
      } else {
        done["error"] = report.error();
      }
      claim.reset();  // a page told of the end may start the next one at once
      events->emit(std::string(kCrawlDoneEvent), done);
    });
    return OrderedJson{{"started", true}};
  });
  table.at_once("list_benchmark_sns_signals", kStore, [](CallContext& c) -> CommandResult {
    auto& runtime = c.state<llm::AppRuntime>("runtime");
    auto [limit, topics] = c.args<std::optional<uint32_t>, std::optional<std::vector<std::string>>>("limit", "topics");
    auto signals = sentinel::recent_signals_filtered(runtime.db_path, sentinel::acting_user(c), limit.value_or(kSnsSignalsDefault),
                                                     topics.value_or(std::vector<std::string>{}));
    if (!signals) return std::unexpected(signals.error().message());
    OrderedJson out = OrderedJson::array();
    for (const sentinel::Signal& s : *signals) out.push_back(sentinel::to_json(s));
    return out;
  });
}

void register_export_commands(CommandTable& table) {
  table.at_once("save_export_text", kFiles, [](CallContext& c) -> CommandResult {
    auto [filename, content] = c.args<std::string, std::string>("filename", "content");
    return saved(save_to_downloads(filename, content));
  });
  table.at_once("save_export_binary", kFiles, [](CallContext& c) -> CommandResult {
    auto filename = c.arg<std::string>("filename");
    std::string content = c.arg_with("content", decode_bytes);
    return saved(save_to_downloads(filename, content));
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_event_commands(table);
  register_import_review_commands(table);
  register_source_commands(table);
  register_export_commands(table);
}

}  // namespace quil::benchmark
