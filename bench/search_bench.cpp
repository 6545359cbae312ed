// Transcript search over a large library: search_transcripts against a plain
// LIKE scan of the same rows, for fixed sets of realistic queries.
//
// The library is the shared benchmark library (meeting_library.hpp): 10,000
// meetings with 100 segments each (1,000,000 segments) of generated Japanese
// meeting talk, cached under /tmp.
//
// Each repetition runs one query (rotating through its set), so the median
// the ratio reporter prints is the p50 over queries; p95 and per-query
// figures follow at the end, per set:
// - index queries (three or more characters), from rare terms to a set
//   phrase in a tenth of all segments. Goal: at least 10x faster than LIKE
//   and under 20 ms p95, whatever the number of matches.
// - short queries (one or two characters), which the trigram index cannot
//   answer: the substring search, newest meetings first, common and rare
//   words. Goal: under 150 ms.
// The per-query lines show the times next to the match counts. The first
// search on a connection also reads the index's document lengths into
// memory; that one-off cost is measured on fresh connections and printed on
// its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "meeting_library.hpp"
#include "ratio_reporter.hpp"
#include "search/search.hpp"
#include "search_timing.hpp"
#include "util/log.hpp"

namespace {

using quil::bench::percentile;
using quil::bench::time_ms;
using quil::db::Connection;

constexpr int kRounds = 5;  // times each query runs per benchmark
constexpr int kFreshConnections = 5;

// Query words of varied frequency, rare to the most common noun and name,
// a set phrase in about one segment of ten, and one two-word query.
const std::vector<std::string> kQueries = {
    "量子コンピュータ", "北海道支社",       "特許侵害", "販売戦略", "技術規程",   "事業継続計画", "ランディングページ",
    "セキュリティ",     "見積もり 担当者", "議事録",   "田中さん", "スケジュール", "確認します",
};

// One and two characters: common to rare.
const std::vector<std::string> kShortQueries = {"予算", "来週", "件", "監査", "侵害"};

std::filesystem::path g_library;
Connection g_conn;
std::map<std::string, std::vector<double>> g_search_ms, g_like_ms;  // per query
std::vector<double> g_first_search_ms;

void like_scan(benchmark::State& state, const std::vector<std::string>& queries) {
  quil::bench::time_like_scans(state, g_conn, g_like_ms, queries);
}

void search(benchmark::State& state, const std::vector<std::string>& queries) {
  quil::bench::time_searches(state, g_conn, g_search_ms, queries);
}

void BM_LikeScan(benchmark::State& state) { like_scan(state, kQueries); }
void BM_SearchTranscripts(benchmark::State& state) { search(state, kQueries); }
void BM_LikeScanShort(benchmark::State& state) { like_scan(state, kShortQueries); }
void BM_SearchShort(benchmark::State& state) { search(state, kShortQueries); }

// The first search on each of a few new connections: it reads the index's
// document lengths whole before ranking.
void BM_FirstSearchOnNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = quil::app::open_store(g_library);
    if (!conn) return state.SkipWithError(conn.error().message().c_str());
    g_first_search_ms.push_back(time_ms([&] {
      auto hits = quil::search::search_transcripts(*conn, kQueries.front(), quil::search::kSearchDefaultLimit);
      if (!hits || hits->empty()) state.SkipWithError("no hits on a new connection");
      benchmark::DoNotOptimize(hits);
    }));
  }
}

void register_runs(const char* name, void (*fn)(benchmark::State&), size_t runs) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(static_cast<int>(runs))
      ->ReportAggregatesOnly(true);
}

std::vector<double> times_of(const std::map<std::string, std::vector<double>>& per_query,
                             const std::vector<std::string>& queries) {
  std::vector<double> all;
  for (const std::string& query : queries) {
    auto found = per_query.find(query);
    if (found != per_query.end()) all.insert(all.end(), found->second.begin(), found->second.end());
  }
  return all;
}

int64_t count_of(std::string_view sql, const std::string& query) {
  auto stmt = g_conn.prepare(sql);
  if (!stmt) return -1;
  stmt->bind(1, query);
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : -1;
}

void print_set(const char* title, const std::vector<std::string>& queries) {
  std::printf("\n%s: index matches, LIKE matches, medians and ratio (search / LIKE)\n", title);
  for (const std::string& query : queries) {
    const double search = percentile(g_search_ms[query], 0.5), like = percentile(g_like_ms[query], 0.5);
    std::printf("  %-30s %8lld %8lld  search %8.2f ms  like %8.2f ms  x%.3f\n", query.c_str(),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH ?1", query)),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments WHERE text LIKE '%' || ?1 || '%'", query)),
                search, like, search / like);
  }
  const auto search = times_of(g_search_ms, queries), like = times_of(g_like_ms, queries);
  for (double p : {0.5, 0.95, 0.99}) {
    const double s = percentile(search, p), l = percentile(like, p);
    std::printf("p%-3.0f search_transcripts %8.2f ms   LIKE scan %8.2f ms   ratio x%.3f (%.1fx faster)\n", p * 100,
                s, l, s / l, l / s);
  }
}

void print_summary() {
  print_set("index queries", kQueries);
  print_set("short queries", kShortQueries);
  std::printf("\nfirst search on a new connection (%s), %zu connections: min %.2f ms  p50 %.2f ms  max %.2f ms\n",
              kQueries.front().c_str(), g_first_search_ms.size(), percentile(g_first_search_ms, 0),
              percentile(g_first_search_ms, 0.5), percentile(g_first_search_ms, 1));
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  g_library = quil::bench::meeting_library_dir();
  auto conn = quil::app::open_store(g_library);
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().message().c_str());
    return 1;
  }
  g_conn = std::move(*conn);
  // The shared connection's own first search, outside the timed sets.
  (void)quil::search::search_transcripts(g_conn, kQueries.front(), quil::search::kSearchDefaultLimit);
  register_runs("BM_LikeScan", BM_LikeScan, kQueries.size() * kRounds);
  register_runs("BM_SearchTranscripts", BM_SearchTranscripts, kQueries.size() * kRounds);
  register_runs("BM_LikeScanShort", BM_LikeScanShort, kShortQueries.size() * kRounds);
  register_runs("BM_SearchShort", BM_SearchShort, kShortQueries.size() * kRounds);
  register_runs("BM_FirstSearchOnNewConnection", BM_FirstSearchOnNewConnection, kFreshConnections);
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_LikeScan");
  print_summary();
  return rc;
}
