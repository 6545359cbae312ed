// Start-up: from spawning `quil --headless` on a store that already holds
// 10,000 meetings to the first command answered through the HTTP bridge,
// against spawning `quil --version` (process start alone). Goal: under
// 300 ms median. Without a bridge in the build no URL appears and the
// headless benchmark is skipped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "ratio_reporter.hpp"
#include "support/headless_app.hpp"
#include "util/log.hpp"

namespace {

constexpr int kMeetings = 10'000;
constexpr auto kUrlLimit = std::chrono::seconds(10);

std::filesystem::path g_home;
bool g_no_bridge = false;

std::vector<std::string> environment() {
  return {"HOME=" + g_home.string(), "XDG_DATA_HOME=" + (g_home / "data").string()};
}

void build_store() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_home = ::mkdtemp(pattern.data());
  auto dir = g_home / "data" / "com.quil.desktop";
  std::filesystem::create_directories(dir);
  auto conn = quil::db::init_db(dir);
  if (!conn) std::abort();
  (void)conn->exec_batch("BEGIN");
  auto meeting = conn->prepare(
      "INSERT INTO meetings (id, title, status, duration_sec, date) VALUES (?1, ?2, 'ready', 1800, ?3)");
  for (int m = 0; m < kMeetings; ++m) {
    meeting->reset();
    meeting->bind_all("meeting-" + std::to_string(m), "週次定例 " + std::to_string(m), "2025-03-01T09:00:00+00:00");
    (void)meeting->run();
  }
  (void)conn->exec_batch("COMMIT");
}

void BM_SpawnVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--version"}, environment());
    if (!app) {
      state.SkipWithError(app.error().c_str());
      break;
    }
    (*app)->wait();
  }
}
BENCHMARK(BM_SpawnVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HeadlessFirstCommand(benchmark::State& state) {
  for (auto _ : state) {
    if (g_no_bridge) {
      state.SkipWithError("quil --headless printed no QUIL_BRIDGE_URL; no HTTP bridge in this build");
      break;
    }
    auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, environment());
    if (!app) {
      state.SkipWithError(app.error().c_str());
      break;
    }
    auto url = (*app)->wait_for_url(kUrlLimit);
    if (!url) {
      g_no_bridge = true;
      state.SkipWithError("quil --headless printed no QUIL_BRIDGE_URL within 10 s; no HTTP bridge in this build");
      break;
    }
    auto reply = quil::testing::invoke_bridge(*url, "get_meetings", nlohmann::json::object());
    state.PauseTiming();
    (*app)->stop(SIGTERM);
    state.ResumeTiming();
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_HeadlessFirstCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_store();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_SpawnVersion");
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
  return rc;
}
