// The benchmark timeline's CSV import of 50,000 records into a fresh store
// file: the file read record by record, each record checked, hashed and
// inserted with the duplicate guard, all in one transaction with one
// commit. Baseline BM_PlainInsertLoop: the same 50,000 rows as a prepared
// INSERT in a loop inside one transaction into a table without indexes,
// with no reading, checks or hash: the least any import of these rows
// costs. The import also keeps the timeline's four indexes (the unique
// content hash among them), which is most of the difference. Goal: the
// import within 6x of the baseline and rows_per_s above 50,000 (measured
// in one transaction: medians of 410-670 ms, 3.6x-6.7x, about 95,000
// rows/s, on a shared machine at load 4-6; with SQLite's default 2 MB page
// cache the import took 560-815 ms). In short transactions with pauses,
// on a store in write-ahead-log mode as the application's is: 4.3 s, 13x
// to 16x, at load 7-9; 21x at load 20. Letting waiting writers in instead
// of pausing blindly, 500 rows a transaction: 2.4-4.8 s, 8x-15x, at load
// 15-20 (most of what is left is the log's copying into the file, with
// its two syncs, after every batch).
//
// Then the store's other commands beside a large import: 200,000 records
// imported (in short transactions, the file's rows made visible at the
// end) while another thread calls create_tag, one call after the other,
// until the import answers. Goal: create_tag's p99 within 50 ms while the
// import runs; the program exits 1 when it is missed or a call fails. The
// import's ratio to the plain loop of 200,000 rows is printed beside it:
// short transactions rewrite the pages of the random content-hash index at
// every commit, which the single transaction did not (held in it, the
// import kept create_tag waiting for its whole length, 4.1 s at 200,000
// rows). At load 15-20: create_tag p99 60-65 ms (import x24-26) while each
// opening of the store took the write lock and the import paused blindly;
// 42 ms (x15-22) now.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/store.hpp"
#include "benchmark/csv_import.hpp"
#include "benchmark/store.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "latency.hpp"
#include "ratio_reporter.hpp"
#include "tags/commands.hpp"

namespace {

namespace qb = quil::benchmark;
namespace db = quil::db;

constexpr int kRows = 50'000;
constexpr int kLargeRows = 200'000;
constexpr double kTagGoalMs = 50.0;

std::filesystem::path import_bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quil-benchmark-import-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Six titles, each action followed by a reaction and a metric, with quoted
// descriptions as a spreadsheet writes them.
std::string write_timeline_csv(const std::string& name, int rows) {
  const auto file = (import_bench_dir() / name).string();
  std::ofstream out(file, std::ios::binary);
  out << "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,"
         "metric_value,metric_change,related_action_id\n";
  const char* layers[] = {"action", "reaction", "metric"};
  for (int i = 0; i < rows; ++i) {
    const auto& ip = qb::BENCHMARK_IP_IDS[static_cast<size_t>(i) % qb::BENCHMARK_IP_IDS.size()];
    const int day = 1 + (i / 6) % 28;
    out << "2024-03-" << (day < 10 ? "0" : "") << day << ',' << ip << ",pv_release," << layers[i % 3] << ",Event " << i
        << ",\"第" << i << "話の告知, 海外向け\",US,en,https://example.com/post/" << i << ",1,"
        << (i % 3 == 2 ? "views" : "") << ',' << (i % 3 == 2 ? std::to_string(1000 + i) : "") << ",,A" << i / 3 << '\n';
  }
  return file;
}

const std::string& csv_file() {
  static const std::string path = write_timeline_csv("timeline.csv", kRows);
  return path;
}

// In write-ahead-log mode, as the application's store always is.
std::string fresh_store() {
  const auto path = import_bench_dir() / "quil.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix);
  auto conn = db::Connection::open(path.string());
  quil::bench::require_fixture(conn && conn->exec_batch("PRAGMA journal_mode=WAL;").has_value(), "the store's log mode");
  return path.string();
}

// The plain loop's rows into the table without indexes, in one transaction.
void plain_insert_rows(db::Connection& conn, int rows, benchmark::State* state) {
  auto tx = db::Transaction::begin(conn);
  auto stmt = conn.prepare("INSERT INTO plain VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    stmt->bind_all("2024-03-01", "frieren_s1", "pv_release", "action", "Event " + n, "第" + n + "話の告知, 海外向け", "US",
                   "en", "https://example.com/post/" + n, int64_t{1}, "views", 1000.0 + i, nullptr, "A" + n);
    if (!stmt->run() && state != nullptr) state->SkipWithError("insert failed");
    stmt->reset();
  }
  if ((!tx || !tx->commit()) && state != nullptr) state->SkipWithError("commit failed");
}

constexpr std::string_view kPlainTable =
    "CREATE TABLE plain (event_date TEXT, ip_id TEXT, event_type TEXT, layer TEXT, title TEXT,"
    " description TEXT, country TEXT, language TEXT, source_url TEXT, is_official INTEGER,"
    " metric_type TEXT, metric_value REAL, metric_change TEXT, related_action_id TEXT)";

void BM_PlainInsertLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db_path = fresh_store();
    auto conn = db::Connection::open(db_path);
    quil::bench::require_fixture(conn.has_value(), "open the store");
    quil::bench::require_fixture(conn->exec_batch(kPlainTable).has_value(), "create the table");
    state.ResumeTiming();
    plain_insert_rows(*conn, kRows, &state);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_ImportCsv50k(benchmark::State& state) {
  const std::string& csv = csv_file();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db_path = fresh_store();
    // The tables exist already, as they do once the start-up count ran.
    quil::bench::require_fixture(qb::count_events(db_path).has_value(), "make the tables");
    state.ResumeTiming();
    auto report = qb::import_csv_to_db(csv, db_path);
    if (!report || report->inserted != static_cast<uint32_t>(kRows)) {
      state.SkipWithError(report ? "not every row was stored" : report.error().text().c_str());
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainInsertLoop)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ImportCsv50k)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();

// The large import with create_tag looping beside it; 0 when both goals are met.
int import_beside_create_tag() {
  const std::string csv = write_timeline_csv("large.csv", kLargeRows);
  const std::filesystem::path data = import_bench_dir() / "large";
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  auto conn = quil::app::open_store(data);
  quil::bench::require_fixture(conn.has_value(), "open the store");
  const std::string db_path = (data / quil::db::kDbFileName).string();
  quil::bench::require_fixture(qb::count_events(db_path).has_value(), "make the tables");
  quil::bench::require_fixture(conn->exec_batch(kPlainTable).has_value(), "create the plain table");
  const double plain_ms = quil::bench::time_ms([&] { plain_insert_rows(*conn, kLargeRows, nullptr); });
  conn->close();

  std::vector<double> tag_ms;
  std::atomic<bool> done{false};
  int failures = 0;
  std::thread looper([&] {
    for (int n = 0; !done; ++n) {
      tag_ms.push_back(quil::bench::time_ms([&] {
        if (!quil::tags::cmd::create_tag(data, "取り込み中のタグ " + std::to_string(n))) ++failures;
      }));
    }
  });
  std::expected<qb::ImportReport, quil::CommandError> report = std::unexpected(quil::CommandError("not run"));
  const double import_ms = quil::bench::time_ms([&] { report = qb::import_csv_to_db(csv, db_path); });
  done = true;
  looper.join();
  const bool stored = report && report->inserted == static_cast<uint32_t>(kLargeRows);
  const double p99 = quil::bench::percentile(tag_ms, 0.99);
  const double ratio = import_ms / plain_ms;
  std::printf("\nImport of %d records beside create_tag (goal: create_tag p99 within %.0f ms):\n", kLargeRows, kTagGoalMs);
  std::printf("  import %.0f ms (%.0f rows/s); plain loop %.0f ms; ratio x%.2f\n", import_ms, kLargeRows / import_ms * 1000,
              plain_ms, ratio);
  std::printf("  create_tag calls %zu  p50 %.2f ms  p99 %.2f ms  max %.2f ms%s\n", tag_ms.size(),
              quil::bench::percentile(tag_ms, 0.5), p99, tag_ms.empty() ? 0.0 : *std::max_element(tag_ms.begin(), tag_ms.end()),
              p99 > kTagGoalMs ? "  MISSED" : "");
  if (!stored) std::printf("FAILED: %s\n", report ? "not every row was stored" : report.error().text().c_str());
  if (failures > 0) std::printf("FAILED: %d create_tag calls failed\n", failures);
  return stored && failures == 0 && p99 <= kTagGoalMs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = quil::bench::run_with_ratios(argc, argv, "BM_PlainInsertLoop");
  const int beside = import_beside_create_tag();
  std::error_code ec;
  std::filesystem::remove_all(import_bench_dir(), ec);  // a few hundred megabytes of stores and files
  return beside != 0 ? 1 : status;
}
