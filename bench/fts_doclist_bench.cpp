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
//
// Then the same for phrases: the commonest words of two trigrams or more,
// read by read_phrase_postings (each row's start positions) against
// FTS5's walk of the phrase (xQueryPhrase, then xRowid and
// xPhraseFirst/xPhraseNext a row), both to the same flat list, on the
// bulk-written library, whose index is in several pieces (or the library
// `--library` names). Their per_row column is the cost a row holding the
// phrase; the ratio of the two medians is the reader's gain.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "ratio_reporter.hpp"
#include "search/fts_doclist.hpp"
#include "zipf_library.hpp"

namespace {

using quil::db::Connection;
using quil::search::TermPosting;

Connection g_conn;
std::vector<std::string> g_terms;
// The library the phrases are read from.
Connection g_phrase_conn;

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

// A phrase's rows and their starts, flat: row i's starts are
// starts[ends[i - 1], ends[i]), as a caller that keeps them would hold them.
struct PhraseRows {
  std::vector<int64_t> rows;
  std::vector<uint32_t> ends;
  std::vector<uint32_t> starts;

  void clear() {
    rows.clear();
    ends.clear();
    starts.clear();
  }
  bool operator==(const PhraseRows&) const = default;
};

PhraseRows g_phrase_walked;

void phrase_walk_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                          sqlite3_value**) {
  auto* out = static_cast<PhraseRows*>(api->xUserData(fts));
  out->clear();
  auto each = [](const Fts5ExtensionApi* row_api, Fts5Context* row, void* data) -> int {
    auto* rows = static_cast<PhraseRows*>(data);
    rows->rows.push_back(row_api->xRowid(row));
    Fts5PhraseIter iter;
    int column = 0, offset = 0;
    const int rc = row_api->xPhraseFirst(row, 0, &iter, &column, &offset);
    if (rc != SQLITE_OK) return rc;
    for (; column >= 0; row_api->xPhraseNext(row, &iter, &column, &offset)) {
      rows->starts.push_back(static_cast<uint32_t>(offset));
    }
    rows->ends.push_back(static_cast<uint32_t>(rows->starts.size()));
    return SQLITE_OK;
  };
  const int rc = api->xQueryPhrase(fts, 0, out, each);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
  } else {
    sqlite3_result_int64(result, static_cast<int64_t>(out->rows.size()));
  }
}

void add_walk_functions(Connection& conn) {
  auto stmt = conn.prepare("SELECT fts5(?1)");
  quil::bench::require_fixture(bool(stmt), "SELECT fts5(?1)");
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  quil::bench::require_fixture(stmt->run() && api != nullptr, "the fts5 api");
  quil::bench::require_fixture(
      api->xCreateFunction(api, "bench_walk", &g_walked, &walk_function, nullptr) == SQLITE_OK, "bench_walk");
  quil::bench::require_fixture(api->xCreateFunction(api, "bench_phrase_walk", &g_phrase_walked, &phrase_walk_function,
                                                     nullptr) == SQLITE_OK,
                               "bench_phrase_walk");
}

size_t walk(std::string_view term) {
  auto stmt = g_conn.prepare_cached("SELECT bench_walk(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 LIMIT 1");
  if (!stmt) std::abort();
  (*stmt)->bind(1, "\"" + std::string(term) + "\"");
  auto row = (*stmt)->step();
  if (!row) std::abort();
  return *row ? g_walked.size() : 0;
}

size_t walk_phrase(std::string_view phrase) {
  auto stmt = g_phrase_conn.prepare_cached(
      "SELECT bench_phrase_walk(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 LIMIT 1");
  if (!stmt) std::abort();
  (*stmt)->bind(1, "\"" + std::string(phrase) + "\"");
  auto row = (*stmt)->step();
  if (!row) std::abort();
  if (!*row) g_phrase_walked.clear();
  return g_phrase_walked.rows.size();
}

// The phrases and their terms, as index_terms_of gives them.
std::vector<std::string> g_phrases;
std::vector<std::vector<std::string>> g_phrase_terms;

// read_phrase_postings's answer, onto out: false when it refused.
bool read_phrase(const std::vector<std::string>& terms, PhraseRows& out) {
  out.clear();
  auto read =
      quil::search::read_phrase_postings(g_phrase_conn, terms, [&](int64_t rowid, std::span<const uint32_t> starts) {
    out.rows.push_back(rowid);
    for (uint32_t start : starts) out.starts.push_back(start);  // as the walk keeps them
    out.ends.push_back(static_cast<uint32_t>(out.starts.size()));
  });
  return read && *read;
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
    auto read = quil::search::read_term_postings(g_conn, g_terms[next++ % g_terms.size()], out);
    if (!read || !*read) {
      state.SkipWithError("refused");
      return;
    }
    postings += static_cast<double>(out.size());
  }
  record(state, postings);
}
BENCHMARK(BM_ReadTermPostings)->Unit(benchmark::kMicrosecond)->Iterations(40)->Repetitions(5);

// Rows a call and the time a row holding the phrase.
void record_rows(benchmark::State& state, double rows) {
  state.counters["rows"] = benchmark::Counter(rows / static_cast<double>(state.iterations()));
  state.counters["per_row"] = benchmark::Counter(rows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PhraseWalk(benchmark::State& state) {
  size_t next = 0;
  double rows = 0;
  for (auto _ : state) {
    rows += static_cast<double>(walk_phrase(g_phrases[next++ % g_phrases.size()]));
  }
  record_rows(state, rows);
}
BENCHMARK(BM_PhraseWalk)->Unit(benchmark::kMicrosecond)->Iterations(40)->Repetitions(5);

void BM_ReadPhrasePostings(benchmark::State& state) {
  size_t next = 0;
  double rows = 0;
  PhraseRows out;
  for (auto _ : state) {
    if (!read_phrase(g_phrase_terms[next++ % g_phrase_terms.size()], out)) {
      state.SkipWithError("refused");
      return;
    }
    rows += static_cast<double>(out.rows.size());
  }
  record_rows(state, rows);
}
BENCHMARK(BM_ReadPhrasePostings)->Unit(benchmark::kMicrosecond)->Iterations(40)->Repetitions(5);

// The library --library=DIR names, if any.
std::optional<std::filesystem::path> named_library(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--library=")) return std::filesystem::path(arg.substr(10));
  }
  return std::nullopt;
}

std::filesystem::path library_of(int argc, char** argv) {
  if (auto named = named_library(argc, argv)) return *named;
  const std::filesystem::path bulk = quil::bench::zipf_library_dir();
  const std::filesystem::path merged = bulk.string() + "-merged";
  return std::filesystem::exists(merged / "quil.db") ? merged : bulk;
}

// A library opened read-only with the application's page cache, in a
// read transaction, as the search reads it.
Connection open_library(const std::filesystem::path& library) {
  auto conn = Connection::open((library / "quil.db").string(), Connection::kReadOnlyFlags);
  quil::bench::require_fixture(bool(conn), "the library opens");
  // The page cache the application's connections keep (db/db.cpp).
  quil::bench::require_fixture(bool(conn->exec_batch("PRAGMA cache_size=-20000")), "cache_size");
  add_walk_functions(*conn);
  auto pieces = conn->prepare("SELECT count(DISTINCT id >> 37) FROM segments_fts_data WHERE id > 10");
  quil::bench::require_fixture(pieces && pieces->step().value_or(false), "the index's pieces");
  std::printf("library %s, index in %lld pieces\n", library.c_str(), static_cast<long long>(pieces->column_int(0)));
  pieces->reset();
  quil::bench::require_fixture(bool(conn->exec_batch("BEGIN")), "BEGIN");
  return std::move(*conn);
}

// The first trigrams of the commonest words, the eight in most rows; every
// one read both ways to the same list.
void choose_terms() {
  std::vector<std::pair<size_t, std::string>> counted;
  std::vector<TermPosting> out;
  const auto& words = quil::bench::zipf_words();
  for (size_t w = 0; w < words.size() && w < 60; ++w) {
    auto terms = quil::search::index_terms_of(g_conn, words[w]);
    if (!terms || terms->empty()) continue;
    const std::string& term = terms->front();
    if (std::any_of(counted.begin(), counted.end(), [&](const auto& c) { return c.second == term; })) continue;
    auto read = quil::search::read_term_postings(g_conn, term, out);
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

// The commonest words of two trigrams or more, the eight in most rows;
// every one read both ways to the same rows and starts.
void choose_phrases() {
  std::vector<std::pair<size_t, size_t>> counted;  // rows, index in words
  PhraseRows out;
  const auto& words = quil::bench::zipf_words();
  std::vector<std::vector<std::string>> terms_of(words.size());
  for (size_t w = 0; w < words.size() && counted.size() < 40; ++w) {
    auto terms = quil::search::index_terms_of(g_phrase_conn, words[w]);
    if (!terms || terms->size() < 2) continue;
    quil::bench::require_fixture(read_phrase(*terms, out), "read_phrase_postings answers for the library");
    walk_phrase(words[w]);
    quil::bench::require_fixture(out == g_phrase_walked, "both ways give the same rows and starts");
    counted.emplace_back(out.rows.size(), w);
    terms_of[w] = std::move(*terms);
  }
  std::sort(counted.rbegin(), counted.rend());
  std::printf("phrases:");
  for (size_t i = 0; i < counted.size() && i < 8; ++i) {
    const size_t w = counted[i].second;
    g_phrases.push_back(words[w]);
    g_phrase_terms.push_back(terms_of[w]);
    std::printf(" %s (%zu trigrams, %zu rows)", words[w].c_str(), terms_of[w].size(), counted[i].first);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  g_conn = open_library(library_of(argc, argv));
  choose_terms();
  g_phrase_conn = open_library(named_library(argc, argv).value_or(quil::bench::zipf_library_dir()));
  choose_phrases();
  // Google Benchmark refuses flags it does not know.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--library=")) args.push_back(argv[i]);
  }
  const int rc = quil::bench::run_with_ratios(static_cast<int>(args.size()), args.data(), "BM_QueryPhraseWalk");
  (void)g_conn.exec_batch("COMMIT");
  (void)g_phrase_conn.exec_batch("COMMIT");
  return rc;
}
