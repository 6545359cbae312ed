// The benchmark timeline's CSV import of 50,000 records into a fresh store
// file in write-ahead-log mode, as the application's is: the file read
// record by record, each record checked, hashed and inserted with the
// duplicate guard behind the pending mark, in transactions of up to 20,000
// rows while no other writer waits (none does here). Baseline
// BM_PlainInsertLoop: the same 50,000 rows as a prepared INSERT in a loop
// inside one transaction into a table without indexes, with no reading,
// checks or hash: the least any import of these rows costs. Goal: the
// import within 5x of the baseline. Three runs at load 4-8 on a shared
// machine: 1.1-1.4 s, x4.7-x6.4 (median x4.9), where transactions of 500
// rows took 3.4-5.2 s, x16-x20: a commit of a few hundred rows rewrites a
// page of the content-hash index for nearly every row (the hashes fall all
// over it) and one of the date index for a third of them, and each commit's
// pages are copied into the store file before the next. What is left over
// the baseline: mostly the four indexes (3x-4x in one transaction), then
// the copying of the log, then reading, checks and hashes (a tenth).
//
// Then the store's other commands beside a large import: 200,000 records
// imported while another thread calls create_tag until the import answers,
// once back to back and once every 100 ms. Goal: create_tag's p99 within
// 50 ms; the program exits 1 when it is missed or a call fails. A
// transaction of the import ends for a waiting writer once it wrote 500
// rows. Back to back, a writer waits during nearly every transaction, so
// the import writes 500 rows a transaction and costs what it did (x18-x34
// of the plain loop of 200,000 rows; p99 25-33 ms). Every 100 ms, a call
// mostly meets a longer transaction and waits for its commit: p50 15-24 ms
// where it was 3 ms, p99 43-56 ms where it was 29-39 ms (once 400 ms, at a
// stall of the machine's disk), while the import takes half as long
// (x13-x20 where it was x27-x33). Held in one transaction, the import kept
// create_tag waiting for its whole length (4.1 s at 200,000 rows).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// The large import of csv into a fresh application store with create_tag
// called beside it until the import answers, each call pause after the
// one before; true when every row was stored, every call succeeded and
// create_tag's p99 met the goal.
bool import_beside_create_tag(const std::string& csv, const char* caller, std::chrono::milliseconds pause) {
  const std::filesystem::path data = import_bench_dir() / "large";
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  auto conn = quil::app::open_store(data);
  quil::bench::require_fixture(conn.has_value(), "open the store");
  const std::string db_path = (data / quil::db::kDbFileName).string();
  quil::bench::require_fixture(qb::count_events(db_path).has_value(), "make the tables");
  quil::bench::require_fixture(conn->exec_batch(kPlainTable).has_value(), "create the plain table");
  const double plain_ms = quil::bench::time_ms([&] { plain_insert_rows(*conn, kLargeRows, nullptr); });
  // Left open, as the application keeps its shared connection: with no
  // other connection open, each create_tag's connection would be the
  // store's last one and copy the whole log back and remove it as it closed.

  std::vector<double> tag_ms;
  std::atomic<bool> done{false};
  int failures = 0;
  std::thread looper([&] {
    for (int n = 0; !done; ++n) {
      tag_ms.push_back(quil::bench::time_ms([&] {
        if (!quil::tags::cmd::create_tag(data, "取り込み中のタグ " + std::to_string(n))) ++failures;
      }));
      std::this_thread::sleep_for(pause);
    }
  });
  std::expected<qb::ImportReport, quil::CommandError> report = std::unexpected(quil::CommandError("not run"));
  const double import_ms = quil::bench::time_ms([&] { report = qb::import_csv_to_db(csv, db_path); });
  done = true;
  looper.join();
  const bool stored = report && report->inserted == static_cast<uint32_t>(kLargeRows);
  const double p99 = quil::bench::percentile(tag_ms, 0.99);
  std::printf("\nImport of %d records beside create_tag %s (goal: create_tag p99 within %.0f ms):\n", kLargeRows, caller,
              kTagGoalMs);
  std::printf("  import %.0f ms (%.0f rows/s); plain loop %.0f ms; ratio x%.2f\n", import_ms, kLargeRows / import_ms * 1000,
              plain_ms, import_ms / plain_ms);
  std::printf("  create_tag calls %zu  p50 %.2f ms  p99 %.2f ms  max %.2f ms%s\n", tag_ms.size(),
              quil::bench::percentile(tag_ms, 0.5), p99, tag_ms.empty() ? 0.0 : *std::max_element(tag_ms.begin(), tag_ms.end()),
              p99 > kTagGoalMs ? "  MISSED" : "");
  if (!stored) std::printf("FAILED: %s\n", report ? "not every row was stored" : report.error().text().c_str());
  if (failures > 0) std::printf("FAILED: %d create_tag calls failed\n", failures);
  return stored && failures == 0 && p99 <= kTagGoalMs;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = quil::bench::run_with_ratios(argc, argv, "BM_PlainInsertLoop");
  const std::string large = write_timeline_csv("large.csv", kLargeRows);
  // Back to back, a writer waits during nearly every transaction of the
  // import; now and then, one mostly comes while the import writes alone.
  const bool back_to_back = import_beside_create_tag(large, "back to back", std::chrono::milliseconds(0));
  const bool now_and_then = import_beside_create_tag(large, "every 100 ms", std::chrono::milliseconds(100));
  std::error_code ec;
  std::filesystem::remove_all(import_bench_dir(), ec);  // a few hundred megabytes of stores and files
  return back_to_back && now_and_then ? status : 1;
}
