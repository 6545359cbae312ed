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
//
// Then fresh searches through the application: on a copy of the library
// with one more meeting whose two segments hold 「について声真似」, its
// index merged as the application's start-up merges an index of many
// pieces, the
// page's `search` command ({query, limit: 50}) is dispatched by the
// application's command table onto the searches' own connection, made
// ready as start-up makes it (the short-text filter and the document
// lengths taken over), for queries never asked before, in classes: the
// library's nouns by frequency (common, middling, rare), phrases a user
// copies out of a transcript (a clause's ending such as
// 「について検討しましょう」, in tens of thousands of segments, and the three
// characters after it: every trigram of them common), and 「について声真」,
// whose first trigram is in tens of thousands of segments and which only
// the two added segments hold. Each is asked once, the classes
// interleaved, and timed from the dispatch to the answer; a LIKE scan of
// the same copy is timed for a few of each class. Goal: overall p95 at most
// 10 ms and LIKE's p50 at least 100x that p95; the program exits with 2
// when it is missed, with 1 when a query finds nothing
// (「について声真」 must answer exactly its two segments).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "library/commands.hpp"
#include "library/search_connections.hpp"
#include "meeting_library.hpp"
#include "ratio_reporter.hpp"
#include "search/search.hpp"
#include "search/search_filter.hpp"
#include "search/search_rank.hpp"
#include "search/search_upkeep.hpp"
#include "search_timing.hpp"
#include "shell/core.hpp"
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


// ---------------------------------------------------------------------------
// Fresh searches through the application (see the top)

constexpr size_t kFreshPerClass = 20;
constexpr size_t kFreshLikeScans = 3;  // a class
constexpr int64_t kPageLimit = 50;     // ui/views/search.js
const std::string kRarePhrase = "について声真";

// A copy of the library (one snapshot of it, whatever its log holds) with
// a meeting whose two segments hold kRarePhrase; its folder.
std::filesystem::path phrase_library_copy() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-search-phrases-XXXXXX").string();
  quil::bench::require_fixture(::mkdtemp(pattern.data()) != nullptr, "a temporary folder");
  const std::filesystem::path dir = pattern;
  quil::bench::require_fixture(
      g_conn.exec_batch(fmt::format("VACUUM INTO '{}'", (dir / quil::db::kDbFileName).string())).has_value(),
      "copy the library");
  auto conn = quil::app::open_store(dir);
  quil::bench::require_fixture(conn.has_value(), "open the copy");
  const bool added =
      conn->execute("INSERT INTO meetings (id, title, date, status, duration_sec) VALUES "
                    "('meeting-voices', '忘年会の打ち合わせ', '2025-12-20T09:00:00+00:00', 'ready', 1200)")
          .has_value() &&
      conn->execute("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text, sync_id) VALUES "
                    "('meeting-voices', 'A', 0, 4, '昨日の余興について声真似をしてみました。', 'voices-0'), "
                    "('meeting-voices', 'B', 5, 9, '部長について声真似と、課長について声真似で盛り上がりました。', 'voices-1')")
          .has_value();
  quil::bench::require_fixture(added, "add the meeting of the rare phrase");
  // As the application's start-up merges an index of many pieces (the
  // library was written 500 meetings a transaction) and keeps the
  // document lengths for the next connection.
  const int64_t pieces = quil::bench::merge_index_as_start_up(*conn);
  std::printf("\nthe copy's index: %lld pieces, merged as start-up merges them when more than %lld\n",
              static_cast<long long>(pieces), static_cast<long long>(quil::search::kMostSearchIndexPieces));
  quil::bench::require_fixture(quil::search::store_segment_lengths(*conn).has_value(), "keep the document lengths");
  return dir;
}

// The page's search through the application's command table; the answer
// and its milliseconds from the dispatch.
struct PageSearch {
  quil::Reply hits;
  double ms = 0;
};
PageSearch search_through(quil::shell::App& app, const std::string& query) {
  std::promise<quil::Reply> answered;
  const auto asked = std::chrono::steady_clock::now();
  app.dispatch("search", {{"query", query}, {"limit", kPageLimit}},
               [&](quil::Reply reply) { answered.set_value(std::move(reply)); });
  quil::Reply hits = answered.get_future().get();
  return {std::move(hits), std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count()};
}

// The classes' queries, none asked before: nouns of the ranks given, and
// the phrases cut from the library.
struct FreshClass {
  const char* name;
  std::vector<std::string> queries;
};
std::vector<FreshClass> fresh_classes() {
  quil::bench::Rng rng{20261230};
  std::set<std::string> taken{kRarePhrase};
  const std::vector<std::string>& nouns = quil::bench::MeetingTalk::nouns();
  auto ranks = [&](size_t first, size_t end) {
    return std::vector<std::string>(nouns.begin() + static_cast<std::ptrdiff_t>(first),
                                    nouns.begin() + static_cast<std::ptrdiff_t>(std::min(end, nouns.size())));
  };
  std::vector<FreshClass> classes;
  classes.push_back({"common nouns", quil::bench::draw_words(ranks(0, 50), kFreshPerClass, rng, taken)});
  classes.push_back({"middling nouns", quil::bench::draw_words(ranks(50, 300), kFreshPerClass, rng, taken)});
  classes.push_back({"rare nouns", quil::bench::draw_words(ranks(300, nouns.size()), kFreshPerClass, rng, taken)});
  classes.push_back({"ending and after",
                     quil::bench::sample_phrases(g_conn, quil::bench::MeetingTalk::endings(), kFreshPerClass, rng, taken)});
  classes.push_back({"について声真", {kRarePhrase}});
  for (const FreshClass& c : classes) quil::bench::require_fixture(!c.queries.empty(), "queries of every class");
  return classes;
}

int fresh_phrases_through_the_app() {
  const std::filesystem::path dir = phrase_library_copy();
  int rc = 0;
  {
    quil::shell::App app;
    app.paths().app_data = dir;
    auto shared = quil::app::open_store(dir);
    quil::bench::require_fixture(shared.has_value(), "the shared connection");
    app.manage_new<quil::db::DbState>(std::move(*shared));
    auto& searches = app.manage_new<quil::library::SearchConnections>(dir / quil::db::kDbFileName);
    quil::library::register_commands(app.commands());
    {
      // What start-up builds on a connection of its own and hands to the
      // searches' connection.
      auto own = quil::app::open_store(dir);
      quil::bench::require_fixture(own.has_value(), "the start-up connection");
      const bool ready = quil::search::SegmentTextFilter::of(*own).build(*own).has_value() &&
                         quil::search::load_segment_lengths(*own).has_value() && searches.take_over(*own).has_value();
      quil::bench::require_fixture(ready, "the searches' connection made ready as at start-up");
    }
    const std::vector<FreshClass> classes = fresh_classes();
    // Classes interleaved, as a user's queries come.
    std::vector<std::pair<size_t, const std::string*>> asked;
    for (size_t k = 0; k < classes.size(); ++k) {
      for (const std::string& query : classes[k].queries) asked.emplace_back(k, &query);
    }
    quil::bench::Rng order{7};
    for (size_t i = asked.size(); i > 1; --i) std::swap(asked[i - 1], asked[order.below(i)]);

    std::vector<std::vector<double>> ms(classes.size());
    std::vector<double> all;
    std::vector<std::pair<double, std::string>> slowest;
    size_t rare_hits = 0, failed = 0;
    for (const auto& [k, query] : asked) {
      PageSearch answer = search_through(app, *query);
      if (!answer.hits || !answer.hits->is_array() || answer.hits->empty()) {
        std::fprintf(stderr, "FAILED: search %s: %s\n", query->c_str(),
                     answer.hits ? "no hits" : answer.hits.error().text().c_str());
        ++failed;
      }
      if (*query == kRarePhrase) rare_hits = answer.hits ? answer.hits->size() : 0;
      ms[k].push_back(answer.ms);
      all.push_back(answer.ms);
      slowest.emplace_back(answer.ms, *query);
    }
    auto like_conn = quil::app::open_store(dir);
    quil::bench::require_fixture(like_conn.has_value(), "the LIKE scans' connection");
    std::vector<std::vector<double>> like_ms(classes.size());
    std::vector<double> like_all;
    for (size_t k = 0; k < classes.size(); ++k) {
      for (size_t i = 0; i < std::min(kFreshLikeScans, classes[k].queries.size()); ++i) {
        like_ms[k].push_back(quil::bench::like_scan_ms(*like_conn, classes[k].queries[i]));
        like_all.push_back(like_ms[k].back());
      }
    }

    std::printf("\nfresh searches through the application's search command (limit %lld), each query asked once; LIKE "
                "on %zu a class\n",
                static_cast<long long>(kPageLimit), kFreshLikeScans);
    quil::bench::print_fresh_head();
    for (size_t k = 0; k < classes.size(); ++k) quil::bench::print_fresh_row(classes[k].name, ms[k], like_ms[k]);
    quil::bench::print_fresh_row("overall", all, like_all);
    std::printf("%s: %zu hits\n", kRarePhrase.c_str(), rare_hits);
    std::ranges::sort(slowest, std::greater<>());
    std::printf("slowest:");
    for (size_t i = 0; i < std::min<size_t>(5, slowest.size()); ++i) {
      std::printf(" %s %.2f ms%s", slowest[i].second.c_str(), slowest[i].first, i < 4 ? "," : "\n");
    }
    const double p95 = percentile(all, 0.95), ratio = percentile(like_all, 0.5) / p95;
    const bool met = p95 <= 10 && ratio >= 100;
    std::printf("goal: overall p95 <= 10 ms and LIKE p50 / p95 >= 100x: p95 %.2f ms, %.0fx, %s\n", p95, ratio,
                met ? "met" : "MISSED");
    if (rare_hits != 2) {
      std::fprintf(stderr, "FAILED: %s answered %zu hits, not its 2 segments\n", kRarePhrase.c_str(), rare_hits);
      ++failed;
    }
    rc = failed > 0 ? 1 : met ? 0 : 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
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
  const int fresh_rc = fresh_phrases_through_the_app();
  return rc != 0 ? rc : fresh_rc;
}
