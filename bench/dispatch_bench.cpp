// How long a cheap page call waits while a long one is in flight. Calls are
// dispatched from the main thread, as the desktop host dispatches them, on
// an application with every command registered over a real store of 200
// meetings. The long calls:
// - set_api_key against a secret store that takes 1 s to answer (the
//   system's store can take 25 s to time out), kept in flight throughout;
// - a store command that holds the store for 200 ms (a slow search),
//   kept in flight throughout.
// The cheap calls: get_meeting (a store read) and open_main_window (a
// window command, answered on the main thread). The baseline is get_meeting
// with nothing else in flight. Goal: while a long call runs, a cheap call
// on something else answers within 50 ms (p95 and maximum printed at the end).
// The same goal holds while start-up's notes for 200 meetings, pipeline runs
// and short background tasks all wait on services that never answer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "action_items/tracker.hpp"
#include "app/command_registry.hpp"
#include "app/store.hpp"
#include "audit/audit.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/pal/fakes.hpp"
#include "pal/platform.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/runtime.hpp"
#include "ratio_reporter.hpp"
#include "replacements/replacements.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/policy.hpp"
#include "shell/core.hpp"
#include "util/log.hpp"

namespace {

using quil::Reply;
using quil::shell::App;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kSecretStoreDelay = std::chrono::seconds(1);
constexpr auto kSlowSearch = std::chrono::milliseconds(200);
constexpr int kMeetings = 200;

// A secret store whose writes take kSecretStoreDelay.
class SlowSecretStore : public quil::pal::FakeSecretStore {
 public:
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view value) override {
    std::this_thread::sleep_for(kSecretStoreDelay);
    return FakeSecretStore::set(service, account, value);
  }
};

struct World {
  std::filesystem::path dir;
  App app;
  std::thread main_loop;
  std::atomic<bool> stop_long{false};
  std::atomic<int> long_in_flight{0};
};
World* g_world = nullptr;
std::map<std::string, std::vector<double>> g_samples;  // per benchmark, ms

// Dispatches cmd from the main thread and waits for its answer; the time
// from the dispatch to the answer, in ms.
double call_from_main(const char* cmd, json args) {
  std::promise<double> answered;
  g_world->app.post_main([&] {
    const auto started = Clock::now();
    g_world->app.dispatch(cmd, std::move(args), [&answered, started](Reply reply) {
      if (!reply) std::fprintf(stderr, "call failed: %s\n", reply.error().text().c_str());
      answered.set_value(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    });
  });
  return answered.get_future().get();
}

// Keeps one call of cmd in flight until stop_long is set: each answer
// dispatches the next one, from the main thread.
void keep_in_flight(const char* cmd, json args) {
  g_world->long_in_flight.fetch_add(1);
  g_world->app.post_main([cmd, args] {
    g_world->app.dispatch(cmd, args, [cmd, args](Reply) {
      if (g_world->stop_long) {
        g_world->long_in_flight.fetch_sub(1);
        return;
      }
      g_world->long_in_flight.fetch_sub(1);
      keep_in_flight(cmd, args);
    });
  });
}

void stop_long_calls() {
  g_world->stop_long = true;
  while (g_world->long_in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_world->app.wait_idle();
  g_world->stop_long = false;
}

void measure(benchmark::State& state, const char* name, const char* cmd, const json& args) {
  auto& samples = g_samples[name];
  for (auto _ : state) {
    double ms = call_from_main(cmd, args);
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

const json kMeetingArgs = {{"meetingId", "m000100"}};

// 5 runs of 50 calls each; the time is each call's own, from dispatch to answer.
void latency_runs(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);
}

void BM_StoreReadAlone(benchmark::State& state) { measure(state, "store read alone", "get_meeting", kMeetingArgs); }
BENCHMARK(BM_StoreReadAlone)->Apply(latency_runs);

void BM_StoreReadWhileAKeyIsStored(benchmark::State& state) {
  keep_in_flight("set_api_key", {{"name", "openai_api_key"}, {"value", "sk-bench"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the write has begun
  measure(state, "store read, key being stored", "get_meeting", kMeetingArgs);
  stop_long_calls();
}
BENCHMARK(BM_StoreReadWhileAKeyIsStored)->Apply(latency_runs);

void BM_WindowCallWhileTheStoreIsBusy(benchmark::State& state) {
  keep_in_flight("bench_slow_search", json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  measure(state, "window call, store busy", "open_main_window", json::object());
  stop_long_calls();
}
BENCHMARK(BM_WindowCallWhileTheStoreIsBusy)->Apply(latency_runs);

void BM_SecretReadWhileTheStoreIsBusy(benchmark::State& state) {
  keep_in_flight("bench_slow_search", json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  measure(state, "secret read, store busy", "get_api_key_status", {{"name", "anthropic_api_key"}});
  stop_long_calls();
}
BENCHMARK(BM_SecretReadWhileTheStoreIsBusy)->Apply(latency_runs);

// Start-up work against a notes service that never answers: every
// meeting without notes asks for them (two at a time, the rest queued),
// pipeline runs wait on the speech service, and short background tasks
// are stuck too; all until the benchmark releases them.
struct StuckBackground {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  void wait() {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
};

void BM_StoreReadWhileBackgroundWorkWaitsOnASilentService(benchmark::State& state) {
  auto stuck = std::make_shared<StuckBackground>();
  quil::pipeline::PipelineRuntime runtime;
  runtime.data_dir = g_world->dir;
  runtime.spawn = [](std::function<void()> task) { g_world->app.spawn_long(std::move(task)); };
  runtime.services.notes_engine_has_key = [] { return true; };
  runtime.services.generate_notes = [stuck](const quil::pipeline::NotesRequest&) -> quil::pipeline::NotesResult {
    stuck->wait();
    return std::unexpected(std::string("silent service"));
  };
  for (int i = 0; i < 64; ++i) {
    g_world->app.spawn_long([stuck] { stuck->wait(); });  // pipeline runs waiting on the speech service
    g_world->app.spawn([stuck] { stuck->wait(); });
  }
  (void)quil::pipeline::start_pipeline_recovery(runtime, *g_world->app.try_state<quil::db::DbState>());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  measure(state, "store read, background stuck", "get_meeting", kMeetingArgs);
  stuck->release();
  g_world->app.wait_idle();
}
BENCHMARK(BM_StoreReadWhileBackgroundWorkWaitsOnASilentService)->Apply(latency_runs);

void set_up_world() {
  g_world->dir = std::filesystem::temp_directory_path() / fmt::format("quil-dispatch-bench-{}", ::getpid());
  std::filesystem::create_directories(g_world->dir);
  auto conn = quil::app::open_store(g_world->dir);
  if (!conn) throw std::runtime_error("init_db: " + conn.error().message());
  if (!quil::audit::create_audit_table(*conn) || !quil::security::create_security_policies_table(*conn) ||
      !quil::action_items::create_action_items_table(*conn) || !quil::replacements::create_replacements_table(*conn)) {
    throw std::runtime_error("start-up tables");
  }
  for (int i = 0; i < kMeetings; ++i) {
    auto stmt = conn->prepare(
        "INSERT INTO meetings (id, title, date, status) VALUES (?, ?, '2025-03-04T10:00:00+00:00', 'ready')");
    if (!stmt) throw std::runtime_error("prepare");
    stmt->bind(1, fmt::format("m{:06}", i));
    stmt->bind(2, fmt::format("定例会議 {}", i));
    if (!stmt->run()) throw std::runtime_error("insert");
    // Ready with a transcript and no notes: start-up writes their notes.
    auto segment = conn->prepare(
        "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES (?, '田中', 0, 30, "
        "'来期の予算配分について各部署からの要望を確認して優先順位を決めました')");
    if (!segment) throw std::runtime_error("prepare");
    segment->bind(1, fmt::format("m{:06}", i));
    if (!segment->run()) throw std::runtime_error("insert");
  }
  App& app = g_world->app;
  app.paths().app_data = g_world->dir;
  app.paths().home = g_world->dir;
  auto keychain = std::make_shared<SlowSecretStore>();
  app.manage_new<quil::db::DbState>(std::move(*conn));
  app.manage_new<quil::security::KeyManagerState>(keychain, std::make_shared<quil::security::SecretCache>());
  app.manage_new<quil::security::EncryptionState>();
  auto platform = std::make_shared<quil::pal::Platform>(quil::pal::fake_platform());
  platform->secret_store = keychain;
  app.manage(platform);
  quil::app::register_all_commands(app.commands());
  // A search that holds the store for kSlowSearch.
  app.commands().at_once("bench_slow_search", quil::kStore, [](quil::CallContext& c) -> quil::CommandResult {
    auto held = c.state<quil::db::DbState>().lock();
    std::this_thread::sleep_for(kSlowSearch);
    return quil::OrderedJson::array();
  });
  for (const auto& entry : quil::shell::window_table()) {
    app.add_window(std::make_shared<quil::shell::FakeWindow>(entry));
  }
  std::promise<void> serving;
  g_world->main_loop = std::thread([&app, &serving] { quil::shell::run_main_loop(app, [&serving] { serving.set_value(); }); });
  serving.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  World world;
  g_world = &world;
  set_up_world();
  int status = quil::bench::run_with_ratios(argc, argv, "BM_StoreReadAlone");
  std::printf("\nCheap calls dispatched from the main thread (goal: under 50 ms while a long call runs):\n");
  for (const auto& [name, samples] : g_samples) {
    std::printf("  %-36s p50 %7.3f ms  p95 %7.3f ms  max %7.3f ms  (%zu calls)\n", name.c_str(),
                quil::bench::percentile(samples, 0.5), quil::bench::percentile(samples, 0.95),
                quil::bench::percentile(samples, 1.0), samples.size());
  }
  world.app.request_exit();
  world.main_loop.join();
  world.app.wait_idle();
  std::filesystem::remove_all(world.dir);
  return status;
}
