// Importing a recording, up to the pipeline's hand-off.
//
// BM_ImportOneHour: import_one on a one-hour MP3 (a tone made once with
// gst-launch-1.0): the checks, the in-process decode to 16 kHz mono WAV,
// the meeting row and the hand-off to the pipeline (a function that only
// records it). Counters: x_realtime, seconds of audio per second of work
// (goal: above 100); peak_rss_mb, the process's peak resident memory after
// the runs (flat: the decode streams to the file, so it stays near the
// baseline's whatever the length). Baseline BM_ReadBaseline: reading the
// MP3's bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/store.hpp"
#include "db/db.hpp"
#include "imports/recording_import.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace quil;

constexpr int kSeconds = 3600;

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quil-import-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// The one-hour MP3, made once per process.
const std::string& hour_mp3() {
  static const std::string path = [] {
    const auto file = (bench_dir() / "hour.mp3").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string buffers = "num-buffers=" + std::to_string(kSeconds);
      const std::string location = "location=" + file;
      ::execl("/usr/bin/gst-launch-1.0", "gst-launch-1.0", "-q", "audiotestsrc", buffers.c_str(),
              "samplesperbuffer=44100", "!", "audio/x-raw,rate=44100,channels=2", "!", "audioconvert", "!",
              "lamemp3enc", "!", "filesink", location.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return file;
  }();
  return path;
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReadBaseline(benchmark::State& state) {
  const auto& path = hour_mp3();
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    size_t total = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      total += static_cast<size_t>(in.gcount());
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_ImportOneHour(benchmark::State& state) {
  const auto& path = hour_mp3();
  const auto data = bench_dir() / "data";
  std::filesystem::create_directories(data);
  auto conn = quil::app::open_store(data);
  if (!conn) std::abort();
  db::DbState db(std::move(*conn));
  audio::RecordingHooks hooks;
  uint64_t handed = 0;
  hooks.process_recording = [&](const std::string&, const std::string&, uint64_t seconds) {
    handed = seconds;
    return std::expected<void, std::string>();
  };
  pal::ChosenPaths chosen;
  chosen.chose_to_open({path});
  const imports::ImportScope scope{db, hooks, chosen, data};
  for (auto _ : state) {
    auto id = imports::import_one(scope, path);
    if (!id || handed != kSeconds) state.SkipWithError(id ? "not handed on" : id.error().c_str());
    state.PauseTiming();
    if (id) std::filesystem::remove(data / "recordings" / (*id + ".wav"));
    state.ResumeTiming();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

BENCHMARK(BM_ReadBaseline)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_ImportOneHour)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_ReadBaseline"); }
