// The benchmark timeline's CSV import of 50,000 records into a fresh store
// file: the file read record by record, each record checked, hashed and
// inserted with the duplicate guard, all in one transaction with one
// commit. Baseline BM_PlainInsertLoop: the same 50,000 rows as a prepared
// INSERT in a loop inside one transaction into a table without indexes,
// with no reading, checks or hash: the least any import of these rows
// costs. The import also keeps the timeline's four indexes (the unique
// content hash among them), which is most of the difference. Goal: the
// import within 6x of the baseline and rows_per_s above 50,000 (measured:
// medians of 410-670 ms, 3.6x-6.7x, about 95,000 rows/s, on a shared
// machine at load 4-6; with SQLite's default 2 MB page cache the import
// took 560-815 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "benchmark/csv_import.hpp"
#include "benchmark/store.hpp"
#include "db/sqlite.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace qb = quil::benchmark;
namespace db = quil::db;

constexpr int kRows = 50'000;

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
const std::string& csv_file() {
  static const std::string path = [] {
    const auto file = (import_bench_dir() / "timeline.csv").string();
    std::ofstream out(file, std::ios::binary);
    out << "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,"
           "metric_value,metric_change,related_action_id\n";
    const char* layers[] = {"action", "reaction", "metric"};
    for (int i = 0; i < kRows; ++i) {
      const auto& ip = qb::BENCHMARK_IP_IDS[static_cast<size_t>(i) % qb::BENCHMARK_IP_IDS.size()];
      const int day = 1 + (i / 6) % 28;
      out << "2024-03-" << (day < 10 ? "0" : "") << day << ',' << ip << ",pv_release," << layers[i % 3] << ",Event " << i
          << ",\"第" << i << "話の告知, 海外向け\",US,en,https://example.com/post/" << i << ",1,"
          << (i % 3 == 2 ? "views" : "") << ',' << (i % 3 == 2 ? std::to_string(1000 + i) : "") << ",,A" << i / 3 << '\n';
    }
    return file;
  }();
  return path;
}

std::string fresh_store() {
  const auto path = import_bench_dir() / "quil.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix);
  return path.string();
}

void BM_PlainInsertLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db_path = fresh_store();
    auto conn = db::Connection::open(db_path);
    quil::bench::require_fixture(conn.has_value(), "open the store");
    quil::bench::require_fixture(
        conn->exec_batch("CREATE TABLE plain (event_date TEXT, ip_id TEXT, event_type TEXT, layer TEXT, title TEXT,"
                         " description TEXT, country TEXT, language TEXT, source_url TEXT, is_official INTEGER,"
                         " metric_type TEXT, metric_value REAL, metric_change TEXT, related_action_id TEXT)")
            .has_value(),
        "create the table");
    state.ResumeTiming();
    auto tx = db::Transaction::begin(*conn);
    auto stmt = conn->prepare("INSERT INTO plain VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    for (int i = 0; i < kRows; ++i) {
      const std::string n = std::to_string(i);
      stmt->bind_all("2024-03-01", "frieren_s1", "pv_release", "action", "Event " + n, "第" + n + "話の告知, 海外向け", "US",
                     "en", "https://example.com/post/" + n, int64_t{1}, "views", 1000.0 + i, nullptr, "A" + n);
      if (!stmt->run()) state.SkipWithError("insert failed");
      stmt->reset();
    }
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");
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
      state.SkipWithError(report ? "not every row was stored" : report.error().c_str());
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainInsertLoop)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ImportCsv50k)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_PlainInsertLoop"); }
