#include "search_timing.hpp"

#include "latency.hpp"
#include "search/search.hpp"

namespace quil::bench {

namespace {

// The next query of a list, counted apart for each loop that takes them.
const std::string& next_query(std::map<const void*, size_t>& next, const std::vector<std::string>& queries) {
  return queries[next[&queries]++ % queries.size()];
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

}  // namespace quil::bench
