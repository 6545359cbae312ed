// Transcript search on a library it was not tuned on: the Zipf library
// (zipf_library.hpp, 1,000,000 segments whose commonest word is in about
// one segment of ten), search_transcripts against a plain LIKE scan of the
// same rows.
//
// The queries are words of the library taken at ranks spread evenly on a
// log scale, from the commonest to rare ones, so several common words are
// among them. Each repetition runs one query (rotating through its set);
// p50/p95/p99 over all runs and per-query medians follow at the end, with
// the ratio to LIKE. Repeated words are answered from the rankings the
// connection keeps, so these figures are those of a search asked again;
// each word's first run (its ranking not yet kept) is also printed on its
// own. The goal is measured last, on words never asked before (see
// fresh_searches): overall p95 at most 10 ms and at least 100x faster than
// LIKE, with phrases whose first trigram is common among the fresh ones;
// the program exits with 1 when a fresh search finds nothing, with 2 when
// the goal is missed.
// The shared connection has searched once before the timed runs, as the
// application's has after start-up.
//
// `search_zipf_bench --dump=FILE` runs no benchmark: it writes what every
// search function answers for the benchmark's queries and a set of odd
// ones (one JSON line per call) to FILE, so two builds can be compared
// byte for byte on this library. `--per-meeting-writes` runs on the library
// written a meeting a transaction (zipf_library.hpp), `--library=DIR` on
// the quil.db in DIR. `--merge-index` merges the library's index into one
// piece as start-up does (on a copy: the cached libraries stay as written)
// and prints what it cost. `--merged` runs on a copy of the bulk-written
// library whose index start-up has merged, as the application searches it
// once start-up work has settled (made once beside the library and kept).
// `--fresh` times words never asked before, in classes of frequency and
// length, each once (see fresh_searches); `--profile-fresh-all` does the
// same for twice as many words without the LIKE scans, for a profiler.
// `--profile` searches the commonest word 300 times and exits, for a
// profiler; `--profile-fresh` the 100 commonest words once each, with the
// page's limit, and prints their times. `--keep-lengths` keeps the
// document lengths in the library as the application's start-up does (a
// later `--fresh` then shows what a first search's read of them costs).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "db/read_connection.hpp"
#include "latency.hpp"
#include "library/search_connections.hpp"
#include "meeting_library.hpp"
#include "meetings/meetings.hpp"
#include "preferences/preferences.hpp"
#include "ratio_reporter.hpp"
#include "search/search.hpp"
#include "search/search_filter.hpp"
#include "search/search_rank.hpp"
#include "search/search_upkeep.hpp"
#include "search_timing.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "zipf_library.hpp"

namespace {

using quil::bench::percentile;
using quil::bench::time_ms;
using quil::OrderedJson;
using quil::db::Connection;

constexpr int kRounds = 5;

Connection g_conn;
std::vector<std::string> g_queries, g_short_queries;
std::map<std::string, std::vector<double>> g_search_ms, g_like_ms;

void like_scan(benchmark::State& state, const std::vector<std::string>& queries) {
  quil::bench::time_like_scans(state, g_conn, g_like_ms, queries);
}

void search(benchmark::State& state, const std::vector<std::string>& queries) {
  quil::bench::time_searches(state, g_conn, g_search_ms, queries);
}

void BM_LikeScan(benchmark::State& state) { like_scan(state, g_queries); }
void BM_SearchTranscripts(benchmark::State& state) { search(state, g_queries); }
void BM_LikeScanShort(benchmark::State& state) { like_scan(state, g_short_queries); }
void BM_SearchShort(benchmark::State& state) { search(state, g_short_queries); }

void register_runs(const char* name, void (*fn)(benchmark::State&), size_t runs) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(static_cast<int>(runs))
      ->ReportAggregatesOnly(true);
}

int64_t count_of(std::string_view sql, const std::string& query) {
  auto stmt = g_conn.prepare(sql);
  if (!stmt) return -1;
  stmt->bind(1, query);
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : -1;
}

void print_set(const char* title, const std::vector<std::string>& queries) {
  std::printf("\n%s: word, index matches, LIKE matches, medians and ratio (search / LIKE)\n", title);
  std::vector<double> search, like;
  for (const std::string& query : queries) {
    const std::vector<double>& s = g_search_ms[query];
    const std::vector<double>& l = g_like_ms[query];
    search.insert(search.end(), s.begin(), s.end());
    like.insert(like.end(), l.begin(), l.end());
    std::printf("  %-16s %8lld %8lld  search %8.2f ms  like %8.2f ms  x%.3f\n", query.c_str(),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH ?1", query)),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments WHERE text LIKE '%' || ?1 || '%'", query)),
                percentile(s, 0.5), percentile(l, 0.5), percentile(s, 0.5) / percentile(l, 0.5));
  }
  for (double p : {0.5, 0.95, 0.99}) {
    const double s = percentile(search, p), l = percentile(like, p);
    std::printf("p%-3.0f search_transcripts %8.2f ms   LIKE scan %8.2f ms   %.1fx faster than LIKE\n", p * 100, s, l,
                l / s);
  }
  // Each word's first run ranks it afresh; later runs of a word on the
  // unchanged library may reuse its ranking.
  std::vector<double> first;
  for (const std::string& query : queries) {
    if (!g_search_ms[query].empty()) first.push_back(g_search_ms[query].front());
  }
  std::printf("first run of each word: p50 %.2f ms  p95 %.2f ms  max %.2f ms  (LIKE p50 %.1fx slower)\n",
              percentile(first, 0.5), percentile(first, 0.95), percentile(first, 1),
              percentile(like, 0.5) / percentile(first, 0.5));
}

// Odd queries: FTS5 syntax (phrases, OR, NOT, prefix, column filter, NEAR),
// text the index refuses, text it finds nowhere, white space to trim,
// words across a particle, two short words.
std::vector<std::string> odd_queries() {
  const std::string& a = g_queries[0];
  const std::string& b = g_queries[3];
  const std::string& c = g_queries[8];
  const std::string& s = g_short_queries[0];
  return {"\"" + a + "\"", a + " " + b, "\"" + a + " " + b + "\"", a + " OR " + c, a + " NOT " + b, b + "*",
          "text:" + c, "NEAR(" + a + " " + b + ", 3)", "\"" + a, a + "-" + b, "50%", "5%", "\u3000 " + b + " \u3000",
          a + "の" + b, s + " " + g_short_queries[1], "ありえない語句", "ー", "の", "す。", "、" + s, "\\", "_",
          "a\"b", "(" + a + ")", "^" + b, "{text}:" + c};
}

// One JSON line per call: what was asked and what came back.
void dump(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  auto row_of = [](std::string_view call, OrderedJson args, auto&& result) {
    OrderedJson row = OrderedJson::object();
    row["call"] = call;
    row["args"] = std::move(args);
    if (result) {
      OrderedJson value = OrderedJson::array();
      for (const auto& item : *result) value.push_back(OrderedJson(item));
      row["ok"] = std::move(value);
    } else {
      row["error"] = result.error().message();
    }
    return row.dump() + "\n";
  };
  auto line = [&](std::string_view call, OrderedJson args, auto&& result) {
    std::string text = row_of(call, std::move(args), std::forward<decltype(result)>(result));
    out << text;
    return text;
  };
  std::vector<std::string> all = g_queries;
  all.insert(all.end(), g_short_queries.begin(), g_short_queries.end());
  for (const std::string& q : odd_queries()) all.push_back(q);
  const std::vector<std::string> meetings = {quil::bench::library_meeting_id(9999), quil::bench::library_meeting_id(7),
                                             quil::bench::library_meeting_id(4321), "no-such-meeting"};
  for (const std::string& query : all) {
    for (int64_t limit : {20, 1, 0, 7, 300}) {
      // Asked twice: the second call may reuse the first one's ranking, and
      // must answer the same.
      const std::string first = line("search_transcripts", OrderedJson{query, limit},
                                     quil::search::search_transcripts(g_conn, query, limit));
      const std::string again = row_of("search_transcripts", OrderedJson{query, limit},
                                       quil::search::search_transcripts(g_conn, query, limit));
      if (again != first) out << "MISMATCH ON A REPEATED CALL: " << again;
    }
    for (const std::string& meeting : meetings) {
      for (int64_t limit : {5, -1}) {
        line("search_transcripts_for_meeting", OrderedJson{meeting, query, limit},
             quil::search::search_transcripts_for_meeting(g_conn, meeting, query, limit));
      }
    }
    auto offsets = quil::search::resolve_citation_offsets(g_conn, meetings, query);
    std::vector<std::pair<std::string, double>> found;
    if (offsets) found.assign(offsets->begin(), offsets->end());
    line("resolve_citation_offsets", OrderedJson{query},
         offsets ? quil::db::Result<decltype(found)>(found) : quil::db::Result<decltype(found)>(std::unexpected(offsets.error())));
  }
  // Every hit of a rare word, and of the rarest word queried.
  for (const std::string& query : {g_queries[g_queries.size() - 4], g_queries.back()}) {
    line("search_transcripts", OrderedJson{query, -1}, quil::search::search_transcripts(g_conn, query, -1));
  }
}

// The page asks for this many hits.
constexpr int64_t kPageLimit = 50;

// The commonest words of three or more characters, commonest first.
std::vector<std::string> commonest_words(size_t count) {
  std::vector<std::string> words;
  for (const std::string& word : quil::bench::zipf_words()) {
    if (words.size() == count) break;
    if (quil::util::utf8_length(word) >= 3) words.push_back(word);
  }
  return words;
}

// A cheap page command's wait while searches run, on the shared
// connection and on their own one: the command bodies of get_preferences and get_meetings,
// called in turn every 2 ms, first with nothing else running, then while
// another thread searches the commonest words (each asked once, so each
// ranks afresh) through the search command, one every 5 ms after the last. The shared connection took its
// document lengths over from another one, as the application's does at
// start-up. Goal: under 50 ms.
void cheap_commands_during_searches(const std::filesystem::path& library) {
  using Clock = std::chrono::steady_clock;
  auto shared = quil::app::open_store(library);
  auto warm = quil::app::open_store(library);
  if (!shared || !warm || !quil::search::load_segment_lengths(*warm) ||
      !quil::search::adopt_segment_lengths(*shared, *warm)) {
    std::fprintf(stderr, "cheap-command run: could not open the library\n");
    return;
  }
  // As at start-up: the first search of the connection that took the
  // lengths over reads none of them.
  const std::string first_word = quil::bench::zipf_queries(3)[10];
  const double adopted_first_ms =
      time_ms([&] { (void)quil::search::search_transcripts(*shared, first_word, quil::search::kSearchDefaultLimit); });
  std::printf("\nfirst search on a connection that took the document lengths over from another (%s): %.2f ms\n",
              first_word.c_str(), adopted_first_ms);
  quil::db::DbState db(std::move(*shared));
  const std::vector<std::string> words = commonest_words(100);
  // Fresh searches alone first: the next 200 commonest words, none asked
  // before on this connection.
  std::vector<double> fresh_ms;
  size_t skipped = 0;
  for (const std::string& word : quil::bench::zipf_words()) {
    if (quil::util::utf8_length(word) < 3 || skipped++ < words.size()) continue;
    if (fresh_ms.size() == 200) break;
    fresh_ms.push_back(time_ms([&] { (void)quil::search::cmd::search(db, word, std::nullopt); }));
  }
  // The commonest words alone, on a connection of their own so that the
  // runs under load below still rank them afresh.
  if (auto alone = quil::app::open_store(library); alone && quil::search::load_segment_lengths(*alone)) {
    std::vector<double> commonest_ms;
    for (const std::string& word : words) {
      commonest_ms.push_back(time_ms([&] { (void)quil::search::cmd::search(*alone, word, std::nullopt); }));
    }
    std::printf("\nfresh searches of the %zu commonest words, each once, alone: p50 %.2f ms  p95 %.2f ms  max %.2f ms\n",
                commonest_ms.size(), percentile(commonest_ms, 0.5), percentile(commonest_ms, 0.95),
                percentile(commonest_ms, 1));
  }
  std::printf("\nfresh searches of %zu common words (commonest ranks 100-300 among words of three or more "
              "characters), each once: p50 %.2f ms  p95 %.2f ms  max %.2f ms\n",
              fresh_ms.size(), percentile(fresh_ms, 0.5), percentile(fresh_ms, 0.95), percentile(fresh_ms, 1));
  auto measure = [&](std::atomic<bool>& finished) {
    std::vector<double> waits;
    for (int i = 0; !finished; ++i) {
      const Clock::time_point asked = Clock::now();
      // get_meetings as the meeting list asks it: a page and one more.
      auto answer = i % 2 == 0 ? quil::preferences::cmd::get_preferences(db)
                               : quil::meetings::cmd::get_meetings(db, {.limit = 101, .offset = 0});
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      if (!answer) std::fprintf(stderr, "cheap command failed: %s\n", answer.error().text().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return waits;
  };
  std::atomic<bool> idle_done = false;
  std::thread idle_timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle_done = true;
  });
  const std::vector<double> idle = measure(idle_done);
  idle_timer.join();
  std::printf("\ncheap commands (get_preferences, get_meetings) on %d segments, alone, %zu calls: p50 %.2f ms  p99 "
              "%.2f ms  max %.2f ms\n",
              quil::bench::kLibraryMeetings * quil::bench::kLibrarySegmentsPerMeeting, idle.size(), percentile(idle, 0.5),
              percentile(idle, 0.99), percentile(idle, 1));
  auto busy_while = [&](const char* where, const std::vector<std::string>& asked,
                        const std::function<void(const std::string&)>& search) {
    std::atomic<bool> finished = false;
    std::vector<double> search_ms;
    std::thread searcher([&] {
      pthread_setname_np(pthread_self(), "bench-search");
      for (const std::string& word : asked) {
        search_ms.push_back(time_ms([&] { search(word); }));
        // A page's next search comes after a round trip; back to back, the
        // searching thread would take the lock again before a waiting
        // command wakes up (the lock is not fair).
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      finished = true;
    });
    const std::vector<double> busy = measure(finished);
    searcher.join();
    std::printf("the same while %zu fresh searches of the commonest words run %s (search p50 %.2f ms, p95 %.2f ms, "
                "max %.2f ms), %zu calls: p50 %.2f ms  p99 %.2f ms  max %.2f ms  (goal: under 50 ms)\n",
                asked.size(), where, percentile(search_ms, 0.5), percentile(search_ms, 0.95), percentile(search_ms, 1),
                busy.size(), percentile(busy, 0.5), percentile(busy, 0.99), percentile(busy, 1));
  };
  busy_while("on the shared connection", words,
             [&](const std::string& word) { (void)quil::search::cmd::search(db, word, std::nullopt); });
  // As the application runs them: on the searches' own connection, which
  // took the filter and lengths over at start-up. The same words: no
  // ranking of them is kept on that connection, so each ranks afresh again.
  quil::library::SearchConnections searches(library / quil::db::kDbFileName);
  if (auto own = quil::app::open_store(library); own && quil::search::load_segment_lengths(*own)) {
    (void)searches.take_over(*own);
  }
  busy_while("on their own connection", words, [&](const std::string& word) {
    (void)searches.run([&](quil::db::Connection& conn) {
      (void)quil::search::cmd::search(conn, word, std::nullopt);
    });
  });
}

// Fresh searches: what a user meets asking something for the first time.
// Words of the library's own vocabulary are drawn by a seeded sampler in
// classes of frequency (by rank: common, middling, rare) and length (two
// characters, three, four or more), each asked exactly once on a
// connection that did only the start-up work (the document lengths and the
// short-text filter read, as the application's searches' connection has
// them): no query is repeated, so no ranking is kept for any of them.
// Beside the words, phrases a user copies out of a transcript: a common
// word of three or more characters and the three characters after it in a
// segment, so that the phrase's first trigram is in thousands of segments
// and the phrase itself in few.
// Prints p50/p95/p99 per class and overall, and the ratio to a LIKE scan
// of the same queries (timed on a sample of each class: it is slow).
// Goal: overall p95 at most 10 ms and at least 100x faster than LIKE; the
// program exits with 2 when it is missed.
struct FreshClass {
  const char* name;
  size_t first_rank, end_rank;  // ranks in zipf_words()
  size_t min_chars, max_chars;
  bool phrase = false;  // a word of these ranks and the characters after it in a segment
};

constexpr FreshClass kFreshClasses[] = {
    {"common   2 chars", 0, 150, 2, 2},     {"common   3 chars", 0, 150, 3, 3},
    {"common   4+ chars", 0, 150, 4, 99},   {"middling 2 chars", 150, 2500, 2, 2},
    {"middling 3 chars", 150, 2500, 3, 3},  {"middling 4+ chars", 150, 2500, 4, 99},
    {"rare     2 chars", 2500, 20000, 2, 2}, {"rare     3 chars", 2500, 20000, 3, 3},
    {"rare     4+ chars", 2500, 20000, 4, 99}, {"phrase common start", 0, 150, 3, 99, true}};

// Up to `count` phrases of the class (kind.phrase): one of its words and
// the characters after it in a segment.
std::vector<std::string> sample_fresh_phrases(Connection& conn, const FreshClass& kind, size_t count,
                                              quil::bench::Rng& rng, std::set<std::string>& taken) {
  std::vector<std::string> starts;
  const std::vector<std::string>& words = quil::bench::zipf_words();
  for (size_t rank = kind.first_rank; rank < std::min(kind.end_rank, words.size()); ++rank) {
    const size_t chars = quil::util::utf8_length(words[rank]);
    if (chars >= kind.min_chars && chars <= kind.max_chars) starts.push_back(words[rank]);
  }
  return quil::bench::sample_phrases(conn, starts, count, rng, taken);
}

// Up to `count` words of the class, drawn without repetition by a seeded
// sampler; `taken` keeps every class's words apart.
std::vector<std::string> sample_fresh_words(const FreshClass& kind, size_t count, quil::bench::Rng& rng,
                                            std::set<std::string>& taken) {
  std::vector<std::string> pool;
  const std::vector<std::string>& words = quil::bench::zipf_words();
  for (size_t rank = kind.first_rank; rank < std::min(kind.end_rank, words.size()); ++rank) {
    const size_t chars = quil::util::utf8_length(words[rank]);
    if (chars >= kind.min_chars && chars <= kind.max_chars) pool.push_back(words[rank]);
  }
  return quil::bench::draw_words(std::move(pool), count, rng, taken);
}

// Segments holding the word: by the index, or for two characters (below
// its reach) by LIKE.
int64_t count_on(Connection& conn, const std::string& word) {
  const bool pair = quil::util::utf8_length(word) < 3;
  auto stmt = conn.prepare_cached(pair ? "SELECT COUNT(*) FROM segments WHERE text LIKE '%' || ?1 || '%'"
                                       : "SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH ?1");
  if (!stmt) return -1;
  (*stmt)->reset();
  (*stmt)->bind(1, pair ? word : "\"" + word + "\"");
  auto row = (*stmt)->step();
  return row && *row ? (*stmt)->column_int(0) : -1;
}

int fresh_searches(const std::filesystem::path& library, size_t per_class, size_t like_per_class) {
  auto conn = quil::app::open_store(library);
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().message().c_str());
    return 1;
  }
  quil::db::tune_for_long_reads(*conn);  // as the application's searches' connection
  const double lengths_ms = time_ms([&] { (void)quil::search::load_segment_lengths(*conn); });
  const double filter_ms = time_ms([&] { (void)quil::search::SegmentTextFilter::of(*conn).build(*conn); });
  std::printf("start-up work on the connection: document lengths %.0f ms (what a first search pays without it), "
              "short-text filter %.0f ms\n", lengths_ms, filter_ms);
  quil::bench::Rng rng{0xF2E5'5EA2};
  std::set<std::string> taken;
  struct Asked {
    size_t kind;
    std::string word;
  };
  std::vector<Asked> asked;
  for (size_t k = 0; k < std::size(kFreshClasses); ++k) {
    const FreshClass& kind = kFreshClasses[k];
    for (std::string& word : kind.phrase ? sample_fresh_phrases(*conn, kind, per_class, rng, taken)
                                         : sample_fresh_words(kind, per_class, rng, taken)) {
      asked.push_back({k, std::move(word)});
    }
  }
  // Classes interleaved, as a user's queries come.
  for (size_t i = asked.size(); i > 1; --i) std::swap(asked[i - 1], asked[rng.below(i)]);
  std::vector<std::vector<double>> search_ms(std::size(kFreshClasses)), like_ms(std::size(kFreshClasses));
  std::vector<double> all;
  std::vector<std::pair<double, const Asked*>> slowest;
  size_t failed = 0;
  for (const Asked& q : asked) {
    bool ok = true;
    const double ms = time_ms([&] {
      auto hits = quil::search::search_transcripts(*conn, q.word, kPageLimit);
      ok = hits && !hits->empty();
      benchmark::DoNotOptimize(hits);
    });
    if (!ok) ++failed;
    search_ms[q.kind].push_back(ms);
    all.push_back(ms);
    slowest.push_back({ms, &q});
  }
  // LIKE on the first few words of each class, on another connection.
  auto like_conn = quil::app::open_store(library);
  std::vector<double> like_all;
  for (size_t k = 0; k < std::size(kFreshClasses); ++k) {
    size_t timed = 0;
    for (const Asked& q : asked) {
      if (q.kind != k || timed == like_per_class) continue;
      ++timed;
      like_ms[k].push_back(quil::bench::like_scan_ms(*like_conn, q.word));
      like_all.push_back(like_ms[k].back());
    }
  }
  std::printf("\nfresh searches (limit %lld), each word asked once; LIKE on %zu words a class\n",
              static_cast<long long>(kPageLimit), like_per_class);
  quil::bench::print_fresh_head();
  for (size_t k = 0; k < std::size(kFreshClasses); ++k) {
    quil::bench::print_fresh_row(kFreshClasses[k].name, search_ms[k], like_ms[k]);
  }
  quil::bench::print_fresh_row("overall", all, like_all);
  // Where a miss comes from: the slowest words, with how many segments
  // hold them (not counted in a profiler's run: a count of two characters
  // is a LIKE scan).
  std::sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::printf("slowest words: ");
  for (size_t i = 0; i < std::min<size_t>(slowest.size(), 10); ++i) {
    const Asked& q = *slowest[i].second;
    std::printf("%s%s (%s, %.2f ms", i ? ", " : "", q.word.c_str(), kFreshClasses[q.kind].name, slowest[i].first);
    if (like_per_class > 0) std::printf(", %lld hits", static_cast<long long>(count_on(*like_conn, q.word)));
    std::printf(")");
  }
  std::printf("\n");
  const double p95 = percentile(all, 0.95), ratio = percentile(like_all, 0.5) / p95;
  const bool met = p95 <= 10 && ratio >= 100;
  std::printf("goal: overall p95 <= 10 ms and LIKE p50 / search p95 >= 100x: p95 %.2f ms, %.0fx, %s\n", p95, ratio,
              met ? "meets the goal" : "MISSES the goal");
  if (failed > 0) {
    // A word of the library that the search does not find was not measured.
    std::fflush(stdout);
    std::fprintf(stderr, "FAILED: %zu fresh searches found nothing or failed\n", failed);
    return 1;
  }
  return met ? 0 : 2;
}

}  // namespace

// A copy of the library whose index is merged into one piece as start-up
// merges it, made once beside the library and reused.
std::filesystem::path merged_copy(const std::filesystem::path& library) {
  namespace fs = std::filesystem;
  const fs::path dir = library.string() + "-merged";
  if (fs::exists(dir / "ready")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(library / quil::db::kDbFileName, dir / quil::db::kDbFileName);
  auto conn = quil::app::open_store(dir);
  quil::bench::require_fixture(conn.has_value(), "open the copy to merge");
  quil::bench::merge_index_as_start_up(*conn);
  (void)conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  std::ofstream(dir / "ready") << "1\n";
  return dir;
}

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  // Which library: the bulk-written one by default, `--per-meeting-writes`
  // the one written a meeting a transaction, `--merged` the bulk-written one
  // with its index merged, `--library=DIR` any copy.
  std::filesystem::path library;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--per-meeting-writes") {
      library = quil::bench::zipf_library_dir(quil::bench::ZipfWrites::PerMeeting);
    } else if (arg == "--merged") {
      library = merged_copy(quil::bench::zipf_library_dir());
    } else if (arg.starts_with("--library=")) {
      library = arg.substr(10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (library.empty()) library = quil::bench::zipf_library_dir();
  std::printf("library: %s\n", library.c_str());
  auto conn = quil::app::open_store(library);
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().message().c_str());
    return 1;
  }
  quil::db::tune_for_long_reads(*conn);  // searches run on such a connection in the application
  g_conn = std::move(*conn);
  g_queries = quil::bench::zipf_queries(3);
  g_short_queries = quil::bench::zipf_queries(2);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--dump=")) {
      dump(std::string(arg.substr(7)));
      return 0;
    }
    if (arg == "--merge-index") {  // merges the library's index as start-up does, and exits
      auto pieces = quil::search::search_index_pieces(g_conn);
      std::vector<double> steps;
      for (bool more = true; more;) {
        steps.push_back(time_ms([&] {
          auto step = quil::search::merge_search_index_step(g_conn);
          more = step && *step;
        }));
      }
      double total = 0;
      for (double ms : steps) total += ms;
      std::printf("index in %lld pieces merged in %zu steps of %d pages: %.0f ms in all, step p50 %.1f ms, max %.1f ms\n",
                  static_cast<long long>(pieces.value_or(-1)), steps.size(), quil::search::kSearchIndexMergePages,
                  total, percentile(steps, 0.5), percentile(steps, 1));
      (void)g_conn.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
      return 0;
    }
    if (arg == "--keep-lengths") {  // the app's start-up upkeep: keeps the lengths in the file
      size_t written = 0;
      const double ms = time_ms([&] { written = quil::search::store_segment_lengths(g_conn).value_or(0); });
      std::printf("document lengths kept: %zu blocks written in %.0f ms\n", written, ms);
      return 0;
    }
    if (arg == "--fresh") return fresh_searches(library, 30, 3);
    if (arg == "--profile-fresh-all") return fresh_searches(library, 60, 0);  // no LIKE, for a profiler
    if (arg.starts_with("--profile-words=")) {  // the given words, each once, after the start-up work
      (void)quil::search::load_segment_lengths(g_conn);
      (void)quil::search::SegmentTextFilter::of(g_conn).build(g_conn);
      std::string_view list = arg.substr(16);
      while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        const std::string word(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
        const double ms = time_ms([&] { (void)quil::search::search_transcripts(g_conn, word, kPageLimit); });
        std::printf("%s %.2f ms\n", word.c_str(), ms);
      }
      return 0;
    }
    if (arg == "--profile") {  // the commonest word, again and again, for a profiler
      for (int run = 0; run < 300; ++run) (void)quil::search::search_transcripts(g_conn, g_queries.front(), 20);
      return 0;
    }
    if (arg == "--profile-fresh") {  // the 100 commonest words once each, as the page asks, for a profiler
      (void)quil::search::load_segment_lengths(g_conn);
      std::vector<double> ms;
      for (const std::string& word : commonest_words(100)) {
        ms.push_back(time_ms([&] { (void)quil::search::cmd::search(g_conn, word, kPageLimit); }));
      }
      std::printf("fresh searches of the 100 commonest words: p50 %.2f ms  p95 %.2f ms  max %.2f ms\n",
                  percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1));
      return 0;
    }
  }
  // The shared connection's first search, outside the timed runs: it reads
  // the index's document lengths whole first.
  const double first_ms =
      time_ms([] { (void)quil::search::search_transcripts(g_conn, g_queries.back(), quil::search::kSearchDefaultLimit); });
  register_runs("BM_LikeScan", BM_LikeScan, g_queries.size() * kRounds);
  register_runs("BM_SearchTranscripts", BM_SearchTranscripts, g_queries.size() * kRounds);
  register_runs("BM_LikeScanShort", BM_LikeScanShort, g_short_queries.size() * kRounds);
  register_runs("BM_SearchShort", BM_SearchShort, g_short_queries.size() * kRounds);
  const int rc = quil::bench::run_with_ratios(argc, argv, "BM_LikeScan");
  print_set("words of three or more characters", g_queries);
  print_set("words of two characters", g_short_queries);
  std::printf("\nfirst search on a new connection (%s): %.2f ms\n", g_queries.back().c_str(), first_ms);
  cheap_commands_during_searches(library);
  // The goal's figure: words never asked before, as a user meets search.
  const int fresh_rc = fresh_searches(library, 30, 3);
  return rc != 0 ? rc : fresh_rc;
}
