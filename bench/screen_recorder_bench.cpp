// What filming the meeting window costs, on a private Xvfb whose whole
// 1024×768 screen shows GStreamer's moving test pattern (scaled to the
// recorder's 1280×720, so the encoder does the full work).
//
// BM_RecordScreen: 10 s of recording per iteration. Counter cpu_pct: this
// process's CPU time (capture, scaling, H.264, text sampling) as a share of
// one core over the wall time (goal: under 25). Counter rss_mb: resident
// memory at the end.
//
// BM_LongRecording: 120 s of recording; counters rss_start_mb, rss_end_mb
// and rss_mb_per_hour (the growth extrapolated to one hour; goal: flat, the
// whole under 150 MB).
//
// Baseline BM_IdleSecond: one second of the same process doing nothing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ratio_reporter.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "support/child_process.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace quil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The display and its moving window, made once per process.
struct Desktop {
  testing::Xvfb xvfb;
  pid_t window = -1;
  fs::path out = fs::temp_directory_path() / ("quil-screen-bench-" + std::to_string(getpid()));
  Desktop() {
    if (xvfb.display().empty()) return;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto child = testing::spawn_program("/usr/bin/gst-launch-1.0",
                                        {"-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                                         "video/x-raw,width=1024,height=768,framerate=30/1", "!", "ximagesink"},
                                        {"DISPLAY=" + xvfb.display()}, {});
    if (child) window = *child;
    std::this_thread::sleep_for(2s);
  }
  ~Desktop() {
    if (window > 0) {
      kill(window, SIGKILL);
      waitpid(window, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(out, ec);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

bool record_for(std::chrono::seconds length, const std::function<void()>& every_5s = {}) {
  screen_recorder::ScreenRecorder recorder;
  if (!recorder.start_recording({.meeting_id = "bench", .output_dir = desktop().out, .app_class = "",
                                 .capture_screen_text = true})) {
    return false;
  }
  for (auto waited = 0s; waited < length; waited += 5s) {
    std::this_thread::sleep_for(std::min<std::chrono::seconds>(5s, length - waited));
    if (every_5s) every_5s();
  }
  return recorder.stop_recording() == screen_recorder::kStopFinalized;
}

void BM_IdleSecond(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(1s);
}
BENCHMARK(BM_IdleSecond)->Repetitions(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordScreen(benchmark::State& state) {
  if (desktop().window <= 0) {
    state.SkipWithError("no Xvfb or gst-launch-1.0");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!record_for(10s)) {
      state.SkipWithError("the recording failed");
      return;
    }
    cpu += cpu_seconds() - cpu_before;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu_pct"] = 100 * cpu / wall;
  state.counters["rss_mb"] = rss_mb();
}
BENCHMARK(BM_RecordScreen)->Repetitions(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongRecording(benchmark::State& state) {
  if (desktop().window <= 0) {
    state.SkipWithError("no Xvfb or gst-launch-1.0");
    return;
  }
  for (auto _ : state) {
    double first = 0, last = 0;
    if (!record_for(120s, [&] {
          last = rss_mb();
          if (first == 0) first = last;
        })) {
      state.SkipWithError("the recording failed");
      return;
    }
    state.counters["rss_start_mb"] = first;
    state.counters["rss_end_mb"] = last;
    state.counters["rss_mb_per_hour"] = (last - first) * 3600 / 115;
  }
}
BENCHMARK(BM_LongRecording)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_IdleSecond"); }
