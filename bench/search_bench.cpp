// Transcript search over a large library: search_transcripts against a plain
// LIKE scan of the same rows, for a fixed set of realistic queries.
//
// The library is the shared benchmark library (meeting_library.hpp): 10,000
// meetings with 100 segments each (1,000,000 segments) of generated Japanese
// meeting talk, cached under /tmp.
//
// Each repetition runs one query (rotating through the set), so the median
// the ratio reporter prints is the p50 over queries; p95 and per-query
// figures follow at the end. Goal: search at least 10x faster than LIKE and
// under 20 ms p95. An index query's time grows with its number of matching
// segments, since FTS5 ranks every match (bm25 reads each match's positions
// and document size) and sorts them all before the LIMIT applies; the
// per-query lines show that cost next to the match counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/search.hpp"
#include "latency.hpp"
#include "meeting_library.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"

namespace {

using quil::bench::percentile;
using quil::bench::time_ms;
using quil::db::Connection;

constexpr int kRounds = 5;  // times each query runs per benchmark

// Query words of varied frequency, rare to the most common noun and name,
// and one two-word query.
const std::vector<std::string> kQueries = {
    "量子コンピュータ", "北海道支社", "特許侵害",     "販売戦略",   "技術規程",     "事業継続計画",
    "ランディングページ", "セキュリティ", "見積もり 担当者", "議事録", "田中さん", "スケジュール",
};

Connection g_conn;
std::map<std::string, std::vector<double>> g_search_ms, g_like_ms;  // per query

void BM_LikeScan(benchmark::State& state) {
  static size_t next = 0;
  auto stmt = g_conn.prepare("SELECT meeting_id, text, start_sec FROM segments WHERE text LIKE ?1");
  if (!stmt) return state.SkipWithError(stmt.error().message().c_str());
  for (auto _ : state) {
    const std::string& query = kQueries[next++ % kQueries.size()];
    size_t rows = 0;
    g_like_ms[query].push_back(time_ms([&] {
      stmt->reset();
      stmt->bind(1, "%" + query + "%");
      while (auto row = stmt->step()) {
        if (!*row) break;
        benchmark::DoNotOptimize(stmt->column_text(1));
        ++rows;
      }
    }));
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LikeScan)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(static_cast<int>(kQueries.size()) * kRounds)
    ->ReportAggregatesOnly(true);

void BM_SearchTranscripts(benchmark::State& state) {
  static size_t next = 0;
  for (auto _ : state) {
    const std::string& query = kQueries[next++ % kQueries.size()];
    g_search_ms[query].push_back(time_ms([&] {
      auto hits = quil::db::search_transcripts(g_conn, query, quil::db::kSearchDefaultLimit);
      if (!hits || hits->empty()) state.SkipWithError(("no hits for " + query).c_str());
      benchmark::DoNotOptimize(hits);
    }));
  }
}
BENCHMARK(BM_SearchTranscripts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(static_cast<int>(kQueries.size()) * kRounds)
    ->ReportAggregatesOnly(true);

std::vector<double> flatten(const std::map<std::string, std::vector<double>>& per_query) {
  std::vector<double> all;
  for (const auto& [query, times] : per_query) all.insert(all.end(), times.begin(), times.end());
  return all;
}

int64_t count_of(std::string_view sql, const std::string& query) {
  auto stmt = g_conn.prepare(sql);
  if (!stmt) return -1;
  stmt->bind(1, query);
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : -1;
}

void print_summary() {
  std::printf("\nper query: index matches, LIKE matches, medians and ratio (search / LIKE)\n");
  for (const std::string& query : kQueries) {
    const double search = percentile(g_search_ms[query], 0.5), like = percentile(g_like_ms[query], 0.5);
    std::printf("  %-30s %8lld %8lld  search %8.2f ms  like %8.2f ms  x%.3f\n", query.c_str(),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH ?1", query)),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments WHERE text LIKE '%' || ?1 || '%'", query)),
                search, like, search / like);
  }
  const auto search = flatten(g_search_ms), like = flatten(g_like_ms);
  for (double p : {0.5, 0.95}) {
    const double s = percentile(search, p), l = percentile(like, p);
    std::printf("p%-3.0f search_transcripts %8.2f ms   LIKE scan %8.2f ms   ratio x%.3f (%.1fx faster)\n", p * 100,
                s, l, s / l, l / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  auto conn = quil::db::init_db(quil::bench::meeting_library_dir());
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().message().c_str());
    return 1;
  }
  g_conn = std::move(*conn);
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_LikeScan");
  print_summary();
  return rc;
}
