// A search hit's excerpt made in memory by trigram_snippet from the row's
// text and phrase instances, against asking FTS5 for it the way transcript
// search does: "SELECT snippet(segments_fts, 0, X'FE', X'FF', '…', 32) FROM
// segments_fts WHERE segments_fts MATCH ?1 AND rowid = ?2", which opens
// every query token's postings in every piece of the index for one row.
//
// On the benchmark library (meeting_library.hpp: 1,000,000 segments, its
// index in several pieces), or `--library=DIR` for the quil.db in DIR. The
// rows are the 30 best-ranked matches of each of a few queries from rare to
// common (one of two phrases), as a search excerpts them; before timing,
// every row's excerpt is made both ways and must be the same bytes. Each
// iteration makes one row's excerpt, rotating through the rows, inside one
// read transaction as a search runs. Goal: a few microseconds a row,
// against FTS5's tenth of a millisecond or more.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meeting_library.hpp"
#include "ratio_reporter.hpp"
#include "search/fts_snippet.hpp"

namespace {

using quil::db::Connection;
using quil::search::PhraseInstance;

constexpr std::string_view kOpen = "\xFE";
constexpr std::string_view kClose = "\xFF";
constexpr std::string_view kEllipsis = "…";
constexpr int kTokens = 32;
constexpr int kRowsPerQuery = 30;

// Rare to common, and two phrases at once.
const std::vector<std::string> kMatches = {
    "\"量子コンピュータ\"", "\"販売戦略\"", "\"セキュリティ\"", "\"議事録\"",
    "\"スケジュール\"",     "\"確認します\"", "\"見積もり\" \"担当者\"",
};

struct SampleRow {
  std::string match;
  int64_t rowid = 0;
  std::string text;
  std::vector<PhraseInstance> instances;
  std::vector<int> phrase_tokens;
  std::string fts5_snippet;
};

Connection g_conn;
std::vector<SampleRow> g_rows;

// Records the row's instances and phrase sizes into g_rows' last entry.
void instances_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                        sqlite3_value**) {
  SampleRow& row = g_rows.back();
  row.rowid = api->xRowid(fts);
  for (int p = 0; p < api->xPhraseCount(fts); ++p) row.phrase_tokens.push_back(api->xPhraseSize(fts, p));
  int count = 0;
  int rc = api->xInstCount(fts, &count);
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    int phrase = 0;
    int column = 0;
    int token = 0;
    rc = api->xInst(fts, i, &phrase, &column, &token);
    row.instances.push_back({phrase, token});
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
  } else {
    sqlite3_result_null(result);
  }
}

void add_instances_function() {
  auto stmt = g_conn.prepare("SELECT fts5(?1)");
  quil::bench::require_fixture(bool(stmt), "SELECT fts5(?1)");
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  quil::bench::require_fixture(stmt->run() && api != nullptr, "the fts5 api");
  quil::bench::require_fixture(
      api->xCreateFunction(api, "bench_instances", nullptr, &instances_function, nullptr) == SQLITE_OK,
      "bench_instances");
}

std::string fts5_snippet(std::string_view match, int64_t rowid) {
  auto stmt = g_conn.prepare_cached(
      "SELECT snippet(segments_fts, 0, CAST(X'FE' AS TEXT), CAST(X'FF' AS TEXT), '…', 32) FROM segments_fts "
      "WHERE segments_fts MATCH ?1 AND rowid = ?2");
  if (!stmt) std::abort();
  (*stmt)->bind_all(match, rowid);
  auto row = (*stmt)->step();
  if (!row || !*row) std::abort();
  return (*stmt)->column_text(0);
}

std::string made_snippet(const SampleRow& row) {
  auto made = quil::search::trigram_snippet(g_conn, row.text, row.instances, row.phrase_tokens, kOpen, kClose,
                                              kEllipsis, kTokens);
  if (!made) std::abort();
  return std::move(*made);
}

// The best-ranked rows of every query, each with its instances and FTS5's
// excerpt, which the one made in memory must equal.
void choose_rows() {
  for (const std::string& match : kMatches) {
    auto stmt = g_conn.prepare(
        "SELECT text, bench_instances(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 "
        "ORDER BY rank LIMIT ?2");
    quil::bench::require_fixture(bool(stmt), "the ranked rows");
    stmt->bind_all(match, kRowsPerQuery);
    size_t rows = 0;
    for (;;) {
      g_rows.emplace_back();
      auto step = stmt->step();
      quil::bench::require_fixture(bool(step), "the ranked rows");
      if (!*step) {
        g_rows.pop_back();
        break;
      }
      g_rows.back().match = match;
      g_rows.back().text = stmt->column_text(0);
      ++rows;
    }
    std::printf("%s: %zu rows\n", match.c_str(), rows);
  }
  for (SampleRow& row : g_rows) {
    row.fts5_snippet = fts5_snippet(row.match, row.rowid);
    quil::bench::require_fixture(made_snippet(row) == row.fts5_snippet, "both ways give the same excerpt");
  }
}

void BM_Fts5RowSnippet(benchmark::State& state) {
  size_t next = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const SampleRow& row = g_rows[next++ % g_rows.size()];
    bytes += fts5_snippet(row.match, row.rowid).size();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Fts5RowSnippet)->Unit(benchmark::kMicrosecond)->Iterations(210)->Repetitions(5);

void BM_TrigramSnippet(benchmark::State& state) {
  size_t next = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes += made_snippet(g_rows[next++ % g_rows.size()]).size();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_TrigramSnippet)->Unit(benchmark::kMicrosecond)->Iterations(210)->Repetitions(5);

std::filesystem::path library_of(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--library=")) return std::filesystem::path(arg.substr(10));
  }
  return quil::bench::meeting_library_dir();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path library = library_of(argc, argv);
  auto conn = Connection::open((library / "quil.db").string(), Connection::kReadOnlyFlags);
  quil::bench::require_fixture(bool(conn), "the library opens");
  g_conn = std::move(*conn);
  // The page cache the application's connections keep (db/db.cpp).
  quil::bench::require_fixture(bool(g_conn.exec_batch("PRAGMA cache_size=-20000")), "cache_size");
  add_instances_function();
  auto pieces = g_conn.prepare("SELECT count(DISTINCT id >> 37) FROM segments_fts_data WHERE id > 10");
  quil::bench::require_fixture(pieces && pieces->step().value_or(false), "the index's pieces");
  std::printf("library %s, index in %lld pieces\n", library.c_str(), static_cast<long long>(pieces->column_int(0)));
  pieces->reset();
  quil::bench::require_fixture(bool(g_conn.exec_batch("BEGIN")), "BEGIN");
  choose_rows();
  quil::bench::require_fixture(!g_rows.empty(), "rows to excerpt");
  // Google Benchmark refuses flags it does not know.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--library=")) args.push_back(argv[i]);
  }
  const int rc = quil::bench::run_with_ratios(static_cast<int>(args.size()), args.data(), "BM_Fts5RowSnippet");
  (void)g_conn.exec_batch("COMMIT");
  return rc;
}
