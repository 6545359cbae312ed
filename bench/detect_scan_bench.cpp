// One meeting-application scan on a machine with 2,000 processes: a fixture
// /proc tree (an executable link and a command line per process, as the
// kernel shows them), against listing the same tree's folder names alone.
// Goal: under 20 ms of CPU per scan, so a scan every 10 s costs under 0.5 %
// of one core (20 ms / 10 s = 0.2 %). The scan of this machine's own /proc
// is printed beside it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "detection/scan.hpp"
#include "ratio_reporter.hpp"
#include "support/proc_tree.hpp"
#include "util/log.hpp"

namespace {

std::filesystem::path g_dir;

// 2,000 processes like a desktop's: services, shells, browser helpers,
// kernel threads and processes of other users (no executable link).
void build_tree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_dir = ::mkdtemp(pattern.data());
  std::vector<quil::testing::FakeProcess> processes;
  for (int pid = 1; pid <= 2000; ++pid) {
    switch (pid % 5) {
      case 0: processes.push_back({pid, std::nullopt, {}}); break;  // kernel thread
      case 1: processes.push_back({pid, "/usr/lib/systemd/systemd-journald", {"/usr/lib/systemd/systemd-journald"}}); break;
      case 2: processes.push_back({pid, "/usr/bin/bash", {"-bash"}}); break;
      case 3:
        processes.push_back({pid, "/opt/google/chrome/chrome",
                             {"/opt/google/chrome/chrome --type=renderer --crashpad-handler-pid=42 --lang=ja"}});
        break;
      default: processes.push_back({pid, std::nullopt, {"/usr/sbin/cupsd", "-l"}}); break;  // another user's
    }
  }
  quil::testing::write_proc_tree(g_dir / "proc", processes);
}

void BM_ListProcFolders(benchmark::State& state) {
  for (auto _ : state) {
    size_t n = 0;
    DIR* dir = ::opendir((g_dir / "proc").c_str());
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListProcFolders)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ScanTwoThousandProcesses(benchmark::State& state) {
  for (auto _ : state) {
    auto processes = quil::detection::read_processes(g_dir / "proc", 999'999);
    auto found = quil::detection::match_processes(processes, [] { return 0; });
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ScanTwoThousandProcesses)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ScanThisMachine(benchmark::State& state) {
  for (auto _ : state) {
    auto processes = quil::detection::read_processes("/proc", ::getpid());
    auto found = quil::detection::match_processes(processes, [] { return 0; });
    benchmark::DoNotOptimize(found);
    state.counters["processes"] = static_cast<double>(processes.size());
  }
}
BENCHMARK(BM_ScanThisMachine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_tree();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_ListProcFolders");
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
