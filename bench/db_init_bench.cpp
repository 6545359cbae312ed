// init_db on an up-to-date store, against opening a bare connection to the
// same file. Every long-running writer opens its own connection this way,
// so this cost is paid per task. Goal: under 10 ms median.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/store.hpp"
#include "db/db.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"

namespace {

std::filesystem::path g_dir;

// A store with a realistic library: 1,000 meetings with notes and 100
// segments each.
void build_store() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_dir = ::mkdtemp(pattern.data());
  auto conn = quil::app::open_store(g_dir);
  if (!conn) std::abort();
  quil::bench::require_fixture(bool(conn->exec_batch("BEGIN")), "conn->exec_batch(\"BEGIN\")");
  auto meeting = conn->prepare("INSERT INTO meetings (id, title, status) VALUES (?1, ?2, 'ready')");
  auto note = conn->prepare("INSERT INTO notes (id, meeting_id, summary) VALUES (?1, ?1, ?2)");
  auto segment = conn->prepare(
      "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text, sync_id) VALUES (?1, 'A', ?2, ?3, ?4, ?5)");
  for (int m = 0; m < 1000; ++m) {
    std::string id = "meeting-" + std::to_string(m);
    meeting->reset();
    meeting->bind_all(id, "週次定例 " + std::to_string(m));
    quil::bench::require_fixture(bool(meeting->run()), "meeting->run()");
    note->reset();
    note->bind_all(id, "予算と納期について合意した。");
    quil::bench::require_fixture(bool(note->run()), "note->run()");
    for (int s = 0; s < 100; ++s) {
      segment->reset();
      segment->bind_all(id, s * 5.0, s * 5.0 + 4.5, "来週までに見積もりを確認してください " + std::to_string(s),
                        id + "-" + std::to_string(s));
      quil::bench::require_fixture(bool(segment->run()), "segment->run()");
    }
  }
  quil::bench::require_fixture(bool(conn->exec_batch("COMMIT")), "conn->exec_batch(\"COMMIT\")");
}

void BM_OpenBareConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = quil::db::Connection::open((g_dir / "quil.db").string());
    benchmark::DoNotOptimize(conn);
  }
}
BENCHMARK(BM_OpenBareConnection)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_InitDbUpToDate(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = quil::app::open_store(g_dir);
    if (!conn) state.SkipWithError(conn.error().message().c_str());
    benchmark::DoNotOptimize(conn);
  }
}
BENCHMARK(BM_InitDbUpToDate)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_store();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_OpenBareConnection");
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
