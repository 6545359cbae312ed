// Action-to-outcome pairing over the benchmark timeline of the six titles
// with 2,000 events each (12,000 rows): every title has 400 actions, each
// followed by two metrics and two reactions of its code, so the pairing
// yields 9,600 pairs. BM_ExtractPatterns runs the one self-join statement
// and reads every pair; BM_PromptFromPatterns adds the bounded digest and
// the prompt built from it, as a recommendation request does. Baseline
// BM_ReadAllRows: the same store file read row by row, all 12,000 rows with
// the fifteen columns the pairing reads and no join: about the least any
// pairing of these rows costs. Goal: the extraction within 4x of the
// baseline and under 50 ms (measured: 19.6 ms, 2.4x; the prompt adds about
// 2 ms). Left to the planner without statistics, the same statement walked
// every earlier action of the title for each outcome: 565 ms, 72x.
//
// Then 50,000 rows of one title that all share one action code
// (BM_ExtractPatternsSharedCode), and the same with the empty code
// (BM_ExtractPatternsEmptyCode): 16,666 actions through 2024, 33,332
// outcomes dated before all of them and 2 after all of them, so 33,332
// pairs. The self-join visited every row of the code for each action
// (16,666 x 50,000) and did not finish in 6 minutes; the pairing reads the
// rows once in order and searches each action's first outcome. Goal: each
// within 1 s (every repetition); the program exits 1 when one is missed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "benchmark/patterns.hpp"
#include "benchmark/recommendations.hpp"
#include "benchmark/store.hpp"
#include "db/sqlite.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace qb = quil::benchmark;
namespace db = quil::db;

constexpr int kEventsPerTitle = 2'000;
constexpr int kOutcomesPerAction = 4;
constexpr size_t kPairs = 6 * (kEventsPerTitle / (kOutcomesPerAction + 1)) * kOutcomesPerAction;

qb::BenchmarkEvent patterns_bench_event(std::string_view ip, int code, int n, qb::EventLayer layer) {
  qb::BenchmarkEvent e;
  e.ip_id = std::string(ip);
  // Each action a day after the last; its outcomes 3, 6, 9 and 12 days later.
  const std::chrono::sys_days day = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1) + std::chrono::days(code + 3 * n);
  e.event_date = fmt::format("{:%Y-%m-%d}", day);
  e.event_type = layer == qb::EventLayer::Action ? "pv_publish" : "views";
  e.layer = layer;
  e.title = fmt::format("{} event {}-{}", ip, code, n);
  e.description = "海外向けの告知と反応";
  e.country = "US";
  e.language = "en";
  e.source_url = fmt::format("https://example.com/{}/{}/{}", ip, code, n);
  e.related_action_id = fmt::format("A{}", code);
  if (layer == qb::EventLayer::Metric) {
    e.metric_type = "views";
    e.metric_value = 1000.0 * (code + n);
    e.metric_change = "+10%";
  }
  return e;
}

const std::string& patterns_bench_store() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quil-benchmark-patterns-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::string file = (std::filesystem::path(pattern) / "quil.db").string();
    std::vector<qb::BenchmarkEvent> events;
    const qb::EventLayer outcomes[] = {qb::EventLayer::Metric, qb::EventLayer::Reaction, qb::EventLayer::Metric,
                                       qb::EventLayer::Reaction};
    for (std::string_view ip : qb::BENCHMARK_IP_IDS) {
      for (int code = 0; code < kEventsPerTitle / (kOutcomesPerAction + 1); ++code) {
        events.push_back(patterns_bench_event(ip, code, 0, qb::EventLayer::Action));
        for (int n = 1; n <= kOutcomesPerAction; ++n) events.push_back(patterns_bench_event(ip, code, n, outcomes[n - 1]));
      }
    }
    auto stored = qb::bulk_insert_events(file, events);
    quil::bench::require_fixture(stored && stored->inserted == events.size(), "store the timeline");
    return file;
  }();
  return path;
}

constexpr int kSharedRows = 50'000;
constexpr int kSharedActions = kSharedRows / 3;
constexpr int kSharedLateOutcomes = 2;
constexpr size_t kSharedPairs = static_cast<size_t>(kSharedActions) * kSharedLateOutcomes;
constexpr double kSharedGoalMs = 1000.0;
double slowest_shared_ms = 0;

// One title's 50,000 rows under one code.
const std::string& shared_code_store(const std::string& code) {
  static std::map<std::string, std::string> stores;
  auto& path = stores[code];
  if (!path.empty()) return path;
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-benchmark-shared-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path = (std::filesystem::path(pattern) / "quil.db").string();
  std::vector<qb::BenchmarkEvent> events;
  const std::chrono::sys_days start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  auto event = [&](int n, qb::EventLayer layer, std::chrono::sys_days day) {
    qb::BenchmarkEvent e = patterns_bench_event("frieren_s1", 0, n, layer);
    e.event_date = fmt::format("{:%Y-%m-%d}", day);
    e.title = fmt::format("shared {}", n);
    e.source_url = fmt::format("https://example.com/shared/{}", n);
    e.related_action_id = code;
    events.push_back(std::move(e));
  };
  int n = 0;
  for (int i = 0; i < kSharedRows - kSharedActions - kSharedLateOutcomes; ++i, ++n) {
    event(n, i % 2 == 0 ? qb::EventLayer::Metric : qb::EventLayer::Reaction, start - std::chrono::days(1 + i % 300));
  }
  for (int i = 0; i < kSharedActions; ++i, ++n) event(n, qb::EventLayer::Action, start + std::chrono::days(i % 360));
  for (int i = 0; i < kSharedLateOutcomes; ++i, ++n) event(n, qb::EventLayer::Metric, start + std::chrono::days(400 + i));
  auto stored = qb::bulk_insert_events(path, events);
  quil::bench::require_fixture(stored && stored->inserted == events.size(), "store the shared-code timeline");
  return path;
}

void extract_shared(benchmark::State& state, const std::string& code) {
  const std::string& path = shared_code_store(code);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto patterns = qb::extract_patterns(path, std::vector<std::string>{"frieren_s1"});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    slowest_shared_ms = std::max(slowest_shared_ms, ms);
    if (!patterns || patterns->size() != kSharedPairs) state.SkipWithError(patterns ? "unexpected pair count" : patterns.error().c_str());
    benchmark::DoNotOptimize(patterns);
  }
  state.counters["pairs"] = static_cast<double>(kSharedPairs);
}

void BM_ExtractPatternsSharedCode(benchmark::State& state) { extract_shared(state, "A0"); }
void BM_ExtractPatternsEmptyCode(benchmark::State& state) { extract_shared(state, ""); }

void BM_ReadAllRows(benchmark::State& state) {
  const std::string& path = patterns_bench_store();
  for (auto _ : state) {
    auto conn = db::Connection::open(path);
    quil::bench::require_fixture(conn.has_value(), "open the store");
    auto stmt = conn->prepare(
        "SELECT ip_id, event_type, title, event_date, source_url, related_action_id, layer, metric_value, metric_type,"
        " metric_change, id, country, language, description, is_official FROM benchmark_timeline_events");
    size_t rows = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      db::RowReader r(*stmt);
      std::string a = r.text(0), b = r.text(1), c = r.text(2), d = r.text(3), e = r.text(4), f = r.text(5), g = r.text(6);
      auto value = stmt->column_opt_double(7);
      auto type = r.opt_text(8), change = r.opt_text(9);
      benchmark::DoNotOptimize(value);
      ++rows;
    }
    if (rows != 6u * kEventsPerTitle) state.SkipWithError("not every row was read");
  }
}

void BM_ExtractPatterns(benchmark::State& state) {
  const std::string& path = patterns_bench_store();
  for (auto _ : state) {
    auto patterns = qb::extract_patterns(path);
    if (!patterns || patterns->size() != kPairs) state.SkipWithError(patterns ? "unexpected pair count" : patterns.error().c_str());
    benchmark::DoNotOptimize(patterns);
  }
  state.counters["pairs"] = static_cast<double>(kPairs);
}

void BM_PromptFromPatterns(benchmark::State& state) {
  const std::string& path = patterns_bench_store();
  for (auto _ : state) {
    auto patterns = qb::extract_patterns(path);
    if (!patterns) {
      state.SkipWithError(patterns.error().c_str());
      break;
    }
    std::string prompt = qb::build_user_prompt("kaze_s1", "北米未展開", *patterns);
    benchmark::DoNotOptimize(prompt);
  }
}

BENCHMARK(BM_ReadAllRows)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ExtractPatterns)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_PromptFromPatterns)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ExtractPatternsSharedCode)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExtractPatternsEmptyCode)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = quil::bench::run_with_ratios(argc, argv, "BM_ReadAllRows");
  std::printf("\n50,000 rows under one code: slowest extraction %.0f ms (goal: within %.0f ms)%s\n", slowest_shared_ms,
              kSharedGoalMs, slowest_shared_ms > kSharedGoalMs ? "  MISSED" : "");
  return slowest_shared_ms > kSharedGoalMs ? 1 : status;
}
