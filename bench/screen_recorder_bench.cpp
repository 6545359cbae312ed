// What filming the meeting window costs, on a private Xvfb whose whole
// 1024×768 screen shows GStreamer's moving test pattern (scaled to the
// recorder's 1280×720, so the encoder does the full work).
//
// BM_RecordScreen: 10 s of recording per iteration. Counter cpu_pct: this
// process's CPU time (capture, scaling, H.264, text sampling) as a share of
// one core over the wall time (goal: under 25). Counter fps: frames filmed a
// second, from the recording's stats (30 unless frames were dropped).
// Counter stop_ms: how long stop_recording took to finish the file.
// Counter rss_mb: resident memory at the end.
//
// BM_LongRecording: 120 s of recording (QUIL_SCREEN_BENCH_SECONDS sets
// another length, e.g. a short run under heaptrack), resident memory read
// every second and its floor kept for every 10 s (the text reader's passing
// allocations are not growth). Counters rss_start_mb, rss_end_mb (floors),
// rss_mb_per_min_2nd_half (the growth a minute over the second half, once
// start-up allocations are done) and rss_growth_2nd_half_mb. Goal: flat within noise, under 1 MB over
// the second half, the whole under 150 MB; the verdict is printed at the end.
//
// BM_ScaleFrame/W/H: the recorder's scaling and colour conversion of one
// W×H screen frame into its 1280×720 picture (30 frames are filmed a
// second: 1 ms a frame is 3 % of a core).
//
// Baseline BM_IdleSecond: one second of the same process doing nothing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"
#include "screen_recorder/frame_scaler.hpp"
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

// A number field of the last recording's stats sidecar; 0 when absent.
double stats_field(const std::string& name) {
  std::ifstream in(desktop().out / "bench.video-stats.txt");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const size_t at = text.find("\"" + name + "\":");
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + name.size() + 3);
}

bool record_for(std::chrono::seconds length, const std::function<void()>& every_second = {},
                double* stop_ms = nullptr) {
  screen_recorder::ScreenRecorder recorder;
  if (!recorder.start_recording({.meeting_id = "bench", .output_dir = desktop().out, .app_class = "",
                                 .capture_screen_text = true})) {
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto next = started + 1s; next <= started + length; next += 1s) {
    std::this_thread::sleep_until(next);
    if (every_second) every_second();
  }
  const auto stop = std::chrono::steady_clock::now();
  const bool finalized = recorder.stop_recording() == screen_recorder::kStopFinalized;
  if (stop_ms != nullptr) {
    *stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop).count();
  }
  return finalized;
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
  double cpu = 0, wall = 0, frames = 0, filmed_sec = 0, stop_ms = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!record_for(10s, {}, &stop_ms)) {
      state.SkipWithError("the recording failed");
      return;
    }
    cpu += cpu_seconds() - cpu_before;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames += stats_field("received_frames");
    filmed_sec += 10;
  }
  state.counters["cpu_pct"] = 100 * cpu / wall;
  state.counters["fps"] = frames / filmed_sec;
  state.counters["stop_ms"] = stop_ms;
  state.counters["rss_mb"] = rss_mb();
}
BENCHMARK(BM_RecordScreen)->Repetitions(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScaleFrame(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  std::vector<uint8_t> frame(size_t(width) * height * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + i / 4096);
  std::vector<uint8_t> y(1280 * 720), u(640 * 360), v(640 * 360);
  const screen_recorder::I420Picture picture{y.data(), 1280, u.data(), 640, v.data(), 640, 1280, 720};
  screen_recorder::FrameScaler scaler;
  // As in the recorder, whose pooled pictures keep their bars.
  scaler.convert({frame.data(), width, height, width * 4}, picture);
  for (auto _ : state) {
    scaler.convert({frame.data(), width, height, width * 4}, picture, 1, 1, /*bars_in_place=*/true);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_ScaleFrame)->Args({1024, 768})->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

double g_second_half_growth_mb = -1;

std::chrono::seconds long_recording_length() {
  const char* text = std::getenv("QUIL_SCREEN_BENCH_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 120;
  return std::chrono::seconds(std::max(seconds, 20));
}

void BM_LongRecording(benchmark::State& state) {
  if (desktop().window <= 0) {
    state.SkipWithError("no Xvfb or gst-launch-1.0");
    return;
  }
  const auto length = long_recording_length();
  for (auto _ : state) {
    // Text is read from a frame every 2 s, and a reading allocates and frees
    // tens of megabytes: a single reading of resident memory lands before,
    // in or after one by chance. What stays is the floor: the least of each
    // 10 s of readings taken every second.
    std::vector<double> floors, ceilings;
    double window_low = 0, window_high = 0;
    int in_window = 0;
    if (!record_for(length, [&] {
          const double now = rss_mb();
          window_low = in_window == 0 ? now : std::min(window_low, now);
          window_high = in_window == 0 ? now : std::max(window_high, now);
          if (++in_window == 10) {
            floors.push_back(window_low);
            ceilings.push_back(window_high);
            in_window = 0;
          }
        })) {
      state.SkipWithError("the recording failed");
      return;
    }
    if (floors.size() < 2) {
      state.SkipWithError("too few memory readings");
      return;
    }
    const size_t middle = (floors.size() - 1) / 2;
    const double half_minutes = static_cast<double>(floors.size() - 1 - middle) * 10 / 60;
    g_second_half_growth_mb = floors.back() - floors[middle];
    std::printf("resident memory every 10 s, least-most of its readings (MB):");
    for (size_t i = 0; i < floors.size(); ++i) std::printf(" %.1f-%.1f", floors[i], ceilings[i]);
    std::printf("\n");
    state.counters["rss_start_mb"] = floors.front();
    state.counters["rss_end_mb"] = floors.back();
    state.counters["rss_growth_2nd_half_mb"] = g_second_half_growth_mb;
    state.counters["rss_mb_per_min_2nd_half"] = g_second_half_growth_mb / half_minutes;
  }
}
BENCHMARK(BM_LongRecording)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = quil::bench::run_with_ratios(argc, argv, "BM_IdleSecond");
  if (g_second_half_growth_mb >= 0) {
    constexpr double kGoalMb = 1.0;
    std::printf("memory growth over the second half of the long recording: %.2f MB (goal < %.0f MB) %s\n",
                g_second_half_growth_mb, kGoalMb, g_second_half_growth_mb < kGoalMb ? "meets the goal" : "MISSES the goal");
  }
  return status;
}
