#include "search_timing.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "latency.hpp"
#include "ratio_reporter.hpp"
#include "search/search.hpp"
#include "search/search_upkeep.hpp"
#include "util/utf8.hpp"

namespace quil::bench {

namespace {

// The next query of a list, counted apart for each loop that takes them.
const std::string& next_query(std::map<const void*, size_t>& next, const std::vector<std::string>& queries) {
  return queries[next[&queries]++ % queries.size()];
}

// The byte length of the first `chars` characters of text (less when it is shorter).
size_t bytes_of_chars(std::string_view text, size_t chars) {
  size_t at = 0;
  for (size_t i = 0; i < chars && at < text.size(); ++i) at += std::max<size_t>(util::utf8_char_size(text, at), 1);
  return std::min(at, text.size());
}

}  // namespace

void time_like_scans(benchmark::State& state, db::Connection& conn, QueryTimes& times,
                     const std::vector<std::string>& queries) {
  static std::map<const void*, size_t> next;
  auto stmt = conn.prepare("SELECT meeting_id, text, start_sec FROM segments WHERE text LIKE ?1");
  if (!stmt) return state.SkipWithError(stmt.error().message().c_str());
  for (auto _ : state) {
    const std::string& query = next_query(next, queries);
    size_t rows = 0;
    times[query].push_back(time_ms([&] {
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

void time_searches(benchmark::State& state, db::Connection& conn, QueryTimes& times,
                   const std::vector<std::string>& queries) {
  static std::map<const void*, size_t> next;
  for (auto _ : state) {
    const std::string& query = next_query(next, queries);
    times[query].push_back(time_ms([&] {
      auto hits = search::search_transcripts(conn, query, search::kSearchDefaultLimit);
      if (!hits || hits->empty()) state.SkipWithError(("no hits for " + query).c_str());
      benchmark::DoNotOptimize(hits);
    }));
  }
}

double like_scan_ms(db::Connection& conn, const std::string& query) {
  auto stmt = conn.prepare_cached("SELECT meeting_id, text, start_sec FROM segments WHERE text LIKE ?1");
  if (!stmt) return 0;
  return time_ms([&] {
    (*stmt)->reset();
    (*stmt)->bind(1, "%" + query + "%");
    while (auto row = (*stmt)->step()) {
      if (!*row) break;
      benchmark::DoNotOptimize((*stmt)->column_text(1));
    }
  });
}

std::vector<std::string> sample_phrases(db::Connection& conn, const std::vector<std::string>& starts, size_t count,
                                        Rng& rng, std::set<std::string>& taken) {
  auto stmt = conn.prepare_cached(
      "SELECT s.text FROM segments s JOIN meetings m ON m.id = s.meeting_id WHERE s.id = ?1 AND m.deleted_at IS NULL");
  std::vector<std::string> out;
  for (int tries = 0; out.size() < count && tries < 100'000 && stmt && !starts.empty(); ++tries) {
    (*stmt)->reset();
    (*stmt)->bind(1, static_cast<int64_t>(1 + rng.below(1'000'000)));
    if (!(*stmt)->step().value_or(false)) continue;
    const std::string text = (*stmt)->column_text(0);
    const std::string& start = starts[rng.below(starts.size())];
    const size_t at = text.find(start);
    if (at == std::string::npos) continue;
    const std::string_view after = std::string_view(text).substr(at + start.size());
    if (util::utf8_length(after) < 3) continue;
    std::string phrase = start + std::string(after.substr(0, bytes_of_chars(after, 3)));
    if (taken.insert(phrase).second) out.push_back(std::move(phrase));
  }
  if (stmt) (*stmt)->reset();
  return out;
}

void print_fresh_head() {
  std::printf("%-18s %5s %9s %9s %9s %9s  %11s %11s\n", "class", "asked", "p50 ms", "p95 ms", "p99 ms", "max ms",
              "LIKE p50 ms", "LIKE/p95");
}

void print_fresh_row(const char* name, const std::vector<double>& search_ms, const std::vector<double>& like_ms) {
  std::printf("%-18s %5zu %9.2f %9.2f %9.2f %9.2f  %11.1f %10.0fx\n", name, search_ms.size(), percentile(search_ms, 0.5),
              percentile(search_ms, 0.95), percentile(search_ms, 0.99), percentile(search_ms, 1),
              percentile(like_ms, 0.5), percentile(like_ms, 0.5) / percentile(search_ms, 0.95));
}

std::vector<std::string> draw_words(std::vector<std::string> pool, size_t count, Rng& rng, std::set<std::string>& taken) {
  std::erase_if(pool, [&](const std::string& word) { return taken.contains(word); });
  std::vector<std::string> out;
  while (out.size() < count && !pool.empty()) {
    const size_t at = rng.below(pool.size());
    taken.insert(pool[at]);
    out.push_back(std::move(pool[at]));
    pool[at] = std::move(pool.back());
    pool.pop_back();
  }
  return out;
}

int64_t merge_index_as_start_up(db::Connection& conn) {
  auto pieces = search::search_index_pieces(conn);
  require_fixture(pieces.has_value(), "count the index's pieces");
  if (*pieces <= search::kMostSearchIndexPieces) return *pieces;
  for (bool more = true; more;) {
    auto step = search::merge_search_index_step(conn);
    require_fixture(step.has_value(), "merge the index's pieces");
    more = *step;
  }
  return *pieces;
}

}  // namespace quil::bench
