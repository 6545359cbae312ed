// What the upload benchmarks share: a loopback stand-in for a speech
// service in a child process (it reads and discards each upload, then
// answers with a fixed JSON body), and the process's peak-memory readings.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace quil::bench {

struct UploadServer {
  pid_t pid = 0;
  std::string url;  // "http://127.0.0.1:<port>"
};

// Forks the server; call before any thread starts, so its reading never
// counts in this process's memory. Aborts when it cannot start.
UploadServer start_upload_server(const std::string& reply_json);
void stop_upload_server(const UploadServer& server);

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:").
long proc_status_kb(const char* field);
// Resets the kernel's peak-RSS mark; the current RSS in kB.
long reset_peak_rss();

// Runs run() once per iteration and reports the worst peak memory growth
// during a run as a share of file_bytes (counter peak_growth_x). A run
// that returns false marks the benchmark failed.
template <class Run>
void measure_peak_growth(benchmark::State& state, size_t file_bytes, Run run) {
  double worst = 0;
  for (auto _ : state) {
    long before = reset_peak_rss();
    if (!run()) state.SkipWithError("run failed");
    long peak = proc_status_kb("VmHWM:");
    worst = std::max(worst, static_cast<double>(peak - before) * 1024.0 / static_cast<double>(file_bytes));
  }
  state.counters["peak_growth_x"] = worst;
}

}  // namespace quil::bench
