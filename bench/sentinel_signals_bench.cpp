// A subreddit crawl's 5,000 posts written into the Sentinel's signal store:
// pages of 500 rows, each page one write transaction through the crawl's
// writer, against the store's four indexes (the de-duplication key among
// them). Baseline BM_PlainInsertLoop: the same 5,000 rows as a prepared
// INSERT in a loop inside one transaction into a table without indexes:
// the least any write of these rows costs. BM_RowByRowCommits: each row its
// own commit, as a writer without pages would do. Goal: the paged write
// within 4x of the baseline and far below the row-by-row commits
// (measured: paged 40 ms, 2.5x; row by row 1,019 ms, 64x; baseline 16 ms;
// about 125,000 rows/s, on a shared machine).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "ratio_reporter.hpp"
#include "sentinel/store.hpp"

namespace {

namespace db = quil::db;
namespace qs = quil::sentinel;

constexpr int kRows = 5'000;

std::filesystem::path sentinel_bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quil-sentinel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// A fresh store made by the application's set-up; its path.
std::string fresh_sentinel_store() {
  const auto dir = sentinel_bench_dir();
  const auto path = dir / db::kDbFileName;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix);
  quil::bench::require_fixture(quil::app::open_store(dir).has_value(), "make the store");
  return path.string();
}

std::vector<qs::NewSignal> crawl_rows() {
  std::vector<qs::NewSignal> rows;
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({.signal_kind = "reddit-post", .title = "Frieren episode discussion " + n,
                    .body = "What did everyone think of episode " + n + "?",
                    .url = "https://reddit.com/r/Frieren/comments/p" + n + "/x/", .language = "en"});
  }
  return rows;
}

const qs::SignalBatchWriter::Target kTarget{.user_id = "local", .watch_id = 1, .vertical = "anime-ip",
                                            .topic = "Frieren", .captured_at = "2025-03-01T09:00:00+00:00"};

void BM_PlainInsertLoop(benchmark::State& state) {
  const auto rows = crawl_rows();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fresh_sentinel_store();
    auto conn = db::Connection::open(path);
    quil::bench::require_fixture(conn && conn->exec_batch("CREATE TABLE plain (user_id TEXT, watch_id INTEGER, vertical TEXT,"
                                                          " topic TEXT, signal_kind TEXT, title TEXT, body TEXT, url TEXT,"
                                                          " captured_at TEXT, language TEXT)").has_value(),
                                 "create the table");
    state.ResumeTiming();
    auto tx = db::Transaction::begin(*conn);
    auto stmt = conn->prepare("INSERT INTO plain VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    for (const auto& r : rows) {
      stmt->bind_all(kTarget.user_id, kTarget.watch_id, kTarget.vertical, kTarget.topic, r.signal_kind, r.title, r.body,
                     r.url, kTarget.captured_at, r.language);
      if (!stmt->run()) state.SkipWithError("insert failed");
      stmt->reset();
    }
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");
  }
}

void BM_PagedSignalWrites(benchmark::State& state) {
  const auto rows = crawl_rows();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fresh_sentinel_store();
    state.ResumeTiming();
    auto writer = qs::SignalBatchWriter::open(path, kTarget, "prepare posts");
    if (!writer) state.SkipWithError("open failed");
    for (size_t at = 0; writer && at < rows.size(); at += qs::kSignalPageRows) {
      std::vector<qs::NewSignal> page(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                      rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + qs::kSignalPageRows)));
      if (!writer->write_page(page, "insert post")) state.SkipWithError("page failed");
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_RowByRowCommits(benchmark::State& state) {
  const auto rows = crawl_rows();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fresh_sentinel_store();
    state.ResumeTiming();
    auto writer = qs::SignalBatchWriter::open(path, kTarget, "prepare posts");
    for (const auto& r : rows) {
      if (!writer || !writer->write_page({r}, "insert post")) state.SkipWithError("row failed");
    }
  }
}

BENCHMARK(BM_PlainInsertLoop)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PagedSignalWrites)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RowByRowCommits)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_PlainInsertLoop"); }
