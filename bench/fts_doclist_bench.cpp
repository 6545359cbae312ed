// A common trigram's postings (rowid and instance count of every row that
// holds it) read from the transcript index's pages by read_term_postings,
// against the pass transcript search made through FTS5's API: one
// xQueryPhrase walk of the phrase with xRowid and xInstCount a row. Both
// run inside one read transaction, as the search does.
//
// On the Zipf library (zipf_library.hpp: 1,000,000 segments), by default
// its copy whose index is merged into one piece (made by
// `search_zipf_bench --merged`) when present, else the bulk-written
// library; `--library=DIR` takes the quil.db in DIR. The terms are the
// first trigrams of the commonest words, the eight in most rows (tens of
// thousands each); each repetition reads one of them, in turn. Goal: well
// under 10 ns a posting (the walk costs 30 to 55). The table's
// per_posting column is each one's cost a posting.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/fts_doclist.hpp"
#include "ratio_reporter.hpp"
#include "zipf_library.hpp"

namespace {

using quil::db::Connection;
using quil::meetings::TermPosting;

Connection g_conn;
std::vector<std::string> g_terms;

void walk_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  auto* out = static_cast<std::vector<TermPosting>*>(api->xUserData(fts));
  out->clear();
  auto each = [](const Fts5ExtensionApi* row_api, Fts5Context* row, void* data) -> int {
    int count = 0;
    const int rc = row_api->xInstCount(row, &count);
    if (rc != SQLITE_OK) return rc;
    static_cast<std::vector<TermPosting>*>(data)->push_back({row_api->xRowid(row), static_cast<uint32_t>(count)});
    return SQLITE_OK;
  };
  const int rc = api->xQueryPhrase(fts, 0, out, each);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
  } else {
    sqlite3_result_int64(result, static_cast<int64_t>(out->size()));
  }
}

std::vector<TermPosting> g_walked;

void add_walk_function() {
  auto stmt = g_conn.prepare("SELECT fts5(?1)");
  quil::bench::require_fixture(bool(stmt), "SELECT fts5(?1)");
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  quil::bench::require_fixture(stmt->run() && api != nullptr, "the fts5 api");
  quil::bench::require_fixture(
      api->xCreateFunction(api, "bench_walk", &g_walked, &walk_function, nullptr) == SQLITE_OK, "bench_walk");
}

size_t walk(std::string_view term) {
  auto stmt = g_conn.prepare_cached("SELECT bench_walk(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 LIMIT 1");
  if (!stmt) std::abort();
  (*stmt)->bind(1, "\"" + std::string(term) + "\"");
  auto row = (*stmt)->step();
  if (!row) std::abort();
  return *row ? g_walked.size() : 0;
}

// Postings a call and the time a posting (seconds, in the table's notation).
void record(benchmark::State& state, double postings) {
  state.counters["postings"] = benchmark::Counter(postings / static_cast<double>(state.iterations()));
  state.counters["per_posting"] =
      benchmark::Counter(postings, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_QueryPhraseWalk(benchmark::State& state) {
  size_t next = 0;
  double postings = 0;
  for (auto _ : state) {
    postings += static_cast<double>(walk(g_terms[next++ % g_terms.size()]));
  }
  record(state, postings);
}
BENCHMARK(BM_QueryPhraseWalk)->Unit(benchmark::kMicrosecond)->Iterations(40)->Repetitions(5);

void BM_ReadTermPostings(benchmark::State& state) {
  size_t next = 0;
  double postings = 0;
  std::vector<TermPosting> out;
  for (auto _ : state) {
    auto read = quil::meetings::read_term_postings(g_conn, g_terms[next++ % g_terms.size()], out);
    if (!read || !*read) {
      state.SkipWithError("refused");
      return;
    }
    postings += static_cast<double>(out.size());
  }
  record(state, postings);
}
BENCHMARK(BM_ReadTermPostings)->Unit(benchmark::kMicrosecond)->Iterations(40)->Repetitions(5);

std::filesystem::path library_of(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--library=")) return std::filesystem::path(arg.substr(10));
  }
  const std::filesystem::path bulk = quil::bench::zipf_library_dir();
  const std::filesystem::path merged = bulk.string() + "-merged";
  return std::filesystem::exists(merged / "quil.db") ? merged : bulk;
}

// The first trigrams of the commonest words, the eight in most rows; every
// one read both ways to the same list.
void choose_terms() {
  std::vector<std::pair<size_t, std::string>> counted;
  std::vector<TermPosting> out;
  const auto& words = quil::bench::zipf_words();
  for (size_t w = 0; w < words.size() && w < 60; ++w) {
    auto terms = quil::meetings::index_terms_of(g_conn, words[w]);
    if (!terms || terms->empty()) continue;
    const std::string& term = terms->front();
    if (std::any_of(counted.begin(), counted.end(), [&](const auto& c) { return c.second == term; })) continue;
    auto read = quil::meetings::read_term_postings(g_conn, term, out);
    quil::bench::require_fixture(read && *read, "read_term_postings answers for the library");
    walk(term);
    quil::bench::require_fixture(out == g_walked, "both ways give the same postings");
    counted.emplace_back(out.size(), term);
  }
  std::sort(counted.rbegin(), counted.rend());
  for (size_t i = 0; i < counted.size() && i < 8; ++i) g_terms.push_back(counted[i].second);
  std::printf("terms:");
  for (size_t i = 0; i < g_terms.size(); ++i) std::printf(" %s (%zu)", g_terms[i].c_str(), counted[i].first);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path library = library_of(argc, argv);
  auto conn = Connection::open((library / "quil.db").string(), Connection::kReadOnlyFlags);
  quil::bench::require_fixture(bool(conn), "the library opens");
  g_conn = std::move(*conn);
  // The page cache the application's connections keep (db/db.cpp).
  quil::bench::require_fixture(bool(g_conn.exec_batch("PRAGMA cache_size=-20000")), "cache_size");
  add_walk_function();
  auto pieces = g_conn.prepare("SELECT count(DISTINCT id >> 37) FROM segments_fts_data WHERE id > 10");
  quil::bench::require_fixture(pieces && pieces->step().value_or(false), "the index's pieces");
  std::printf("library %s, index in %lld pieces\n", library.c_str(), static_cast<long long>(pieces->column_int(0)));
  pieces->reset();
  quil::bench::require_fixture(bool(g_conn.exec_batch("BEGIN")), "BEGIN");
  choose_terms();
  // Google Benchmark refuses flags it does not know.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--library=")) args.push_back(argv[i]);
  }
  const int rc = quil::bench::run_with_ratios(static_cast<int>(args.size()), args.data(), "BM_QueryPhraseWalk");
  (void)g_conn.exec_batch("COMMIT");
  return rc;
}
