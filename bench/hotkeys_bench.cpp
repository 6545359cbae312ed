// From a key callback to the start of its action: the global-shortcut
// handler is called as the X11 grab thread calls it, and the time runs until
// the slot's action (voice typing's start) begins on the application's task
// runtime. The baseline presses alone; the second case presses while another
// thread rebinds two other slots without pause, each rebind storing its row
// and audit record in a real store. Goal: p99 under 1 ms in both.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "app/store.hpp"
#include "audit/audit.hpp"
#include "db/db.hpp"
#include "hotkeys/hotkeys.hpp"
#include "latency.hpp"
#include "ratio_reporter.hpp"
#include "shell/core.hpp"
#include "util/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct World {
  std::filesystem::path dir;
  quil::shell::App app;
  std::unique_ptr<quil::db::DbState> db;
  std::unique_ptr<quil::hotkeys::Hotkeys> keys;
  std::atomic<int64_t> started_at{0};  // ns since the clock's epoch when the action began
  std::atomic<int> stops{0};
};
World* g_world = nullptr;
std::map<std::string, std::vector<double>> g_samples;

const quil::pal::KeyChord kTypeMode{quil::pal::kKeyControl | quil::pal::kKeyShift, 'l'};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One press and release of type_mode; the press's latency in milliseconds.
double press_once() {
  g_world->started_at.store(0);
  const int stops = g_world->stops.load();
  const int64_t pressed = now_ns();
  g_world->keys->on_shortcut(kTypeMode, true);
  int64_t began = 0;
  while ((began = g_world->started_at.load()) == 0) std::this_thread::yield();
  g_world->keys->on_shortcut(kTypeMode, false);
  while (g_world->stops.load() == stops) std::this_thread::yield();
  return static_cast<double>(began - pressed) / 1e6;
}

void measure(benchmark::State& state, const char* name) {
  auto& samples = g_samples[name];
  for (auto _ : state) {
    double ms = press_once();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

void latency_runs(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(5);
}

void BM_KeyToActionAlone(benchmark::State& state) { measure(state, "key to action, alone"); }
BENCHMARK(BM_KeyToActionAlone)->Apply(latency_runs);

void BM_KeyToActionWhileRebinding(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rebinds{0};
  std::thread rebinding([&] {
    const char* accels[] = {"Control+Alt+H", "Control+Alt+G"};
    for (uint64_t i = 0; !stop.load(); ++i) {
      (void)g_world->keys->update_hotkey("hands_free", accels[i % 2]);
      (void)g_world->keys->update_hotkey("voice_ask", accels[(i + 1) % 2]);
      rebinds.fetch_add(2);
    }
  });
  measure(state, "key to action, while rebinding");
  stop.store(true);
  rebinding.join();
  state.counters["rebinds"] = static_cast<double>(rebinds.load());
}
BENCHMARK(BM_KeyToActionWhileRebinding)->Apply(latency_runs);

}  // namespace

int main(int argc, char** argv) {
  World world;
  g_world = &world;
  world.dir = std::filesystem::temp_directory_path() / ("quil-hotkeys-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(world.dir);
  // Logged as the application logs: to its file, every press and rebind.
  quil::util::init_logging({.dir = world.dir / "logs", .console = quil::util::LogConsole::None});
  auto conn = quil::app::open_store(world.dir);
  if (!conn || !quil::audit::create_audit_table(*conn)) {
    std::fprintf(stderr, "hotkeys_bench: cannot open a store in %s\n", world.dir.c_str());
    return 1;
  }
  world.db = std::make_unique<quil::db::DbState>(std::move(*conn));
  quil::hotkeys::HotkeyServices services;
  services.db = world.db.get();
  services.spawn = [&world](std::function<void()> task) { world.app.spawn(std::move(task)); };
  services.type_mode_start = [&world]() -> quil::hotkeys::HotkeyServices::Outcome {
    world.started_at.store(now_ns());
    return {};
  };
  services.type_mode_stop = [&world]() -> quil::hotkeys::HotkeyServices::Outcome {
    world.stops.fetch_add(1);
    return {};
  };
  world.keys = std::make_unique<quil::hotkeys::Hotkeys>(std::move(services));
  // type_mode is held in memory with its default keys; nothing is grabbed
  // on the display, so the benchmark never takes the user's keys.

  int status = quil::bench::run_with_ratios(argc, argv, "BM_KeyToActionAlone");
  std::printf("\nKey callback to action start (goal: p99 under 1 ms, also while bindings change):\n");
  for (const auto& [name, samples] : g_samples) {
    std::printf("  %-32s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu presses)\n", name.c_str(),
                quil::bench::percentile(samples, 0.5), quil::bench::percentile(samples, 0.99),
                quil::bench::percentile(samples, 1.0), samples.size());
  }
  world.app.wait_idle();
  world.keys.reset();
  std::filesystem::remove_all(world.dir);
  return status;
}
