// Start-up: from spawning `quil --headless` on a copy of the benchmark
// library (10,000 meetings with transcripts, each with notes) to the first
// `get_meetings` answered through the HTTP bridge, against spawning
// `quil --version` (process start alone). Beside it, the first call's own
// time against the same call made again right after (warm, while start-up's
// background work may still run) and once that work is done (settled: what
// the call costs with nothing else running). Goals: under 300 ms median
// from exec to the first answer, and the first `get_meetings` near its
// settled time. The program's first start on the copied store, which
// brings it to this build's shape once, is timed before the others and
// printed apart. Without a bridge in the build no URL appears and the
// headless benchmark fails.
//
// BM_HeadlessFirstCommandExpiredTrash starts on a copy of the same store
// whose trashed meetings (200, with 20,000 segments) went to the trash 31
// days ago, so this start purges them: its time is again exec to the first
// answered get_meetings, and trash_purged_ms is exec to the moment the
// trash list no longer holds them (the purge done), listed every 20 ms
// meanwhile; slowest_trash_list_ms is the slowest of those listings, what a
// command waits at worst while the purge runs. Its baseline,
// BM_HeadlessFirstCommandCopiedStore, starts the same way on the same copy
// with its trash kept (nothing to purge), so the two differ by the purge
// alone. Goal: the first answer as soon as without a purge to do.
//
// BM_HeadlessFirstCommandWithoutSyncIds starts on a copy of the store whose
// million segments have no sync id and no unique index over them (a store
// from an older version, or one another program wrote): its time is exec
// to the first answered get_meetings, which start-up must not hold back
// while it gives every segment an id; sync_ids_filled_ms is exec to the
// log line of the fill-in's end (waited for, not timed against a goal).
// Goal: under 300 ms median, as for a start with nothing to fill.
//
// Every get_meetings asks for what the meeting list asks for first: a page
// and one more. The goals are judged at the end; one missed ends the
// program with status 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "meeting_library.hpp"
#include "ratio_reporter.hpp"
#include "support/headless_app.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace {

constexpr auto kUrlLimit = std::chrono::seconds(10);
// What the meeting list asks for first (ui/views/meetings.js).
const nlohmann::json kMeetingListPage = {{"limit", 101}, {"offset", 0}};
// How long a start may take to give a million segments their sync ids.
constexpr auto kFillLimit = std::chrono::seconds(300);
constexpr double kFirstCommandGoalMs = 300.0;
// Long enough for start-up's background work on the library to end.
constexpr auto kSettle = std::chrono::seconds(2);

std::filesystem::path g_home;
// A home of its own for the starts that purge an expired trash, and the
// store they start on (copied in before each start).
std::filesystem::path g_trash_home;
std::filesystem::path g_expired_store;
std::filesystem::path g_kept_store;  // the same copy, its trash kept
std::filesystem::path g_no_sync_ids_store;  // the same copy, its segments without sync ids
bool g_no_bridge = false;

std::vector<std::string> environment(const std::filesystem::path& home = g_home) {
  return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string()};
}

std::filesystem::path store_dir(const std::filesystem::path& home) { return home / "data" / "com.quil.desktop"; }

void must_run(const quil::db::Result<void>& done, const char* what) {
  if (!done) {
    std::fprintf(stderr, "%s: %s\n", what, done.error().message().c_str());
    std::abort();
  }
}

// A copy of the library in a home of its own, with a notes row per meeting
// (what a user's store holds once each meeting was summarised). Its trashed
// meetings went to the trash a day ago, so they stay there from start to
// start, as a user's do: trashed past the 30-day hold, the first start would
// purge them and the later ones would start on a store without a trash.
void build_store() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_home = ::mkdtemp(pattern.data());
  auto dir = store_dir(g_home);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(quil::bench::meeting_library_dir() / quil::db::kDbFileName, dir / quil::db::kDbFileName);
  auto conn = quil::app::open_store(dir);
  if (!conn) std::abort();
  auto notes = conn->prepare(
      "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, open_topics, raw_json) "
      "VALUES (?1, ?2, 'bench', ?3, '[]', '[]', '[]', '[]', '{}')");
  if (!notes) std::abort();
  quil::bench::Rng rng{20250301};
  quil::bench::MeetingTalk talk;
  must_run(conn->exec_batch("BEGIN"), "begin");
  for (int m = 0; m < quil::bench::kLibraryMeetings; ++m) {
    const std::string id = quil::bench::library_meeting_id(m);
    notes->reset();
    notes->bind_all(id + "-notes", id, talk.segment(rng) + talk.segment(rng) + talk.segment(rng));
    must_run(notes->run(), "notes");
  }
  auto trashed = conn->prepare("UPDATE meetings SET deleted_at = ?1 WHERE deleted_at IS NOT NULL");
  if (!trashed) std::abort();
  trashed->bind(1, quil::util::to_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24)));
  must_run(trashed->run(), "trash");
  must_run(conn->exec_batch("COMMIT"), "commit");
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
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
  double first_ms = 0, warm_ms = 0, settled_ms = 0;
  int64_t runs = 0;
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
    auto asked = std::chrono::steady_clock::now();
    auto reply = quil::testing::invoke_bridge(*url, "get_meetings", kMeetingListPage);
    state.PauseTiming();
    first_ms += elapsed_ms(asked);
    asked = std::chrono::steady_clock::now();
    auto again = quil::testing::invoke_bridge(*url, "get_meetings", kMeetingListPage);
    warm_ms += elapsed_ms(asked);
    // Once start-up's background work is done: what the call costs when
    // nothing else runs, the figure the first call is held to.
    std::this_thread::sleep_for(kSettle);
    asked = std::chrono::steady_clock::now();
    auto settled = quil::testing::invoke_bridge(*url, "get_meetings", kMeetingListPage);
    settled_ms += elapsed_ms(asked);
    ++runs;
    (*app)->stop(SIGTERM);
    state.ResumeTiming();
    if (!reply || !again || !settled) {
      state.SkipWithError(!reply ? reply.error().c_str() : !again ? again.error().c_str() : settled.error().c_str());
      break;
    }
  }
  if (runs > 0) {
    state.counters["first_get_meetings_ms"] = first_ms / static_cast<double>(runs);
    state.counters["warm_get_meetings_ms"] = warm_ms / static_cast<double>(runs);
    state.counters["settled_get_meetings_ms"] = settled_ms / static_cast<double>(runs);
  }
}
BENCHMARK(BM_HeadlessFirstCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

// A copy of the store as a start left it, with its trash moved back to 31
// days ago: the next start on it purges every trashed meeting.
void build_expired_store() {
  namespace fs = std::filesystem;
  g_trash_home = g_home.string() + "-trash";
  fs::create_directories(store_dir(g_trash_home));
  const fs::path dir = g_home / "expired";
  fs::create_directories(dir);
  {
    // Folds the log of the start into the file, so the file alone is the store.
    auto conn = quil::app::open_store(store_dir(g_home));
    if (!conn) std::abort();
    must_run(conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  fs::copy_file(store_dir(g_home) / quil::db::kDbFileName, dir / quil::db::kDbFileName);
  g_kept_store = g_home / "kept" / quil::db::kDbFileName;
  fs::create_directories(g_kept_store.parent_path());
  fs::copy_file(dir / quil::db::kDbFileName, g_kept_store);
  auto conn = quil::app::open_store(dir);
  if (!conn) std::abort();
  auto expired = conn->prepare("UPDATE meetings SET deleted_at = ?1 WHERE deleted_at IS NOT NULL");
  if (!expired) std::abort();
  expired->bind(1, quil::util::to_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24 * 31)));
  must_run(expired->run(), "expire the trash");
  must_run(conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  g_expired_store = dir / quil::db::kDbFileName;
}

// Puts a copy of store in the trash home, replacing what a start left: a
// new file, as a user's store is, and written to the disk before the start,
// as a user's store is. Written over in place, the file a start had just
// filled in (a million sync ids) kept the next start's first answer waiting
// a few hundred milliseconds while the system wrote the old pages out and
// the new ones in; a new copy left for the system to write out while the
// start ran still held about one start in four past 300 ms (one in
// eighteen once the copy was on the disk first).
void reset_trash_home(const std::filesystem::path& store) {
  namespace fs = std::filesystem;
  const fs::path dir = store_dir(g_trash_home);
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(dir / (std::string(quil::db::kDbFileName) + side));
  const fs::path copy = dir / quil::db::kDbFileName;
  fs::copy_file(store, copy);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  quil::bench::require_fixture(written, "write the store's copy to the disk before the start");
}

// Whether the trash list holds no meeting; nullopt when it could not be read.
std::optional<bool> trash_empty(const std::string& url) {
  auto reply = quil::testing::invoke_bridge(url, "list_deleted_meetings", nlohmann::json::object());
  if (!reply || !reply->value("ok", false)) return std::nullopt;
  return reply->at("value").empty();
}

// The program started on a fresh copy of store, once it printed its bridge
// address; nullopt, with the benchmark skipped saying why, when it did not.
struct StartedOnCopy {
  std::unique_ptr<quil::testing::HeadlessApp> app;
  std::string url;
  std::chrono::steady_clock::time_point started;
};
std::optional<StartedOnCopy> start_on_copy(benchmark::State& state, const std::filesystem::path& store) {
  state.PauseTiming();
  reset_trash_home(store);
  state.ResumeTiming();
  const auto started = std::chrono::steady_clock::now();
  auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, environment(g_trash_home));
  if (!app) {
    state.SkipWithError(app.error().c_str());
    return std::nullopt;
  }
  auto url = (*app)->wait_for_url(kUrlLimit);
  if (!url) {
    state.SkipWithError("quil --headless printed no QUIL_BRIDGE_URL within 10 s; no HTTP bridge in this build");
    return std::nullopt;
  }
  return StartedOnCopy{.app = std::move(*app), .url = std::move(*url), .started = started};
}

// Starts on a fresh copy of store; with purge, also waits until the trash
// list is empty and times that.
void first_command_on_copy(benchmark::State& state, const std::filesystem::path& store, bool purge) {
  double first_ms = 0, purged_ms = 0, slowest_list_ms = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    auto run = start_on_copy(state, store);
    if (!run) break;
    const auto started = run->started;
    auto& app = run->app;
    const auto& url = run->url;
    auto asked = std::chrono::steady_clock::now();
    auto reply = quil::testing::invoke_bridge(url, "get_meetings", kMeetingListPage);
    state.PauseTiming();
    first_ms += elapsed_ms(asked);
    // The purge is done once the trash list is empty (every trashed meeting
    // of the store is past its hold).
    std::optional<bool> empty = true;
    while (purge && elapsed_ms(started) < 60'000) {
      const auto listing = std::chrono::steady_clock::now();
      empty = trash_empty(url);
      slowest_list_ms = std::max(slowest_list_ms, elapsed_ms(listing));
      if (!empty || *empty) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    purged_ms += elapsed_ms(started);
    ++runs;
    app->stop(SIGTERM);
    state.ResumeTiming();
    if (!reply || !empty || !*empty) {
      state.SkipWithError(!reply ? reply.error().c_str()
                                 : !empty ? "the trash list could not be read" : "the trash was not purged within 60 s");
      break;
    }
  }
  if (runs > 0) {
    state.counters["first_get_meetings_ms"] = first_ms / static_cast<double>(runs);
    if (purge) {
      state.counters["trash_purged_ms"] = purged_ms / static_cast<double>(runs);
      state.counters["slowest_trash_list_ms"] = slowest_list_ms;
    }
  }
}
// A copy of the kept store whose segments lost their sync ids and the
// unique index over them, as an older version left its store.
void build_store_without_sync_ids() {
  namespace fs = std::filesystem;
  const fs::path dir = g_home / "no-sync-ids";
  fs::create_directories(dir);
  fs::copy_file(g_kept_store, dir / quil::db::kDbFileName);
  auto conn = quil::app::open_store(dir);
  if (!conn) std::abort();
  must_run(conn->exec_batch("DROP INDEX idx_segments_sync_id; UPDATE segments SET sync_id = NULL; "
                            "PRAGMA wal_checkpoint(TRUNCATE)"),
           "strip the sync ids");
  g_no_sync_ids_store = dir / quil::db::kDbFileName;
}

bool output_has(const quil::testing::HeadlessApp& app, std::string_view text) {
  return app.output().find(text) != std::string::npos;
}

void BM_HeadlessFirstCommandWithoutSyncIds(benchmark::State& state) {
  double filled_ms = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    auto run = start_on_copy(state, g_no_sync_ids_store);
    if (!run) break;
    const auto started = run->started;
    auto& app = run->app;
    const auto& url = run->url;
    auto reply = quil::testing::invoke_bridge(url, "get_meetings", kMeetingListPage);
    state.PauseTiming();
    bool filled = false;
    while (!(filled = output_has(*app, "segment sync-id fill-in done")) &&
           !output_has(*app, "segment sync-id fill-in stopped") && elapsed_ms(started) < kFillLimit.count() * 1000.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    filled_ms += elapsed_ms(started);
    ++runs;
    app->stop(SIGTERM);
    state.ResumeTiming();
    if (!reply || !filled) {
      state.SkipWithError(!reply ? reply.error().c_str() : "the sync ids were not all given");
      break;
    }
  }
  if (runs > 0) {
    state.counters["sync_ids_filled_ms"] = filled_ms / static_cast<double>(runs);
  }
}
BENCHMARK(BM_HeadlessFirstCommandWithoutSyncIds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_HeadlessFirstCommandCopiedStore(benchmark::State& state) { first_command_on_copy(state, g_kept_store, false); }
void BM_HeadlessFirstCommandExpiredTrash(benchmark::State& state) { first_command_on_copy(state, g_expired_store, true); }
BENCHMARK(BM_HeadlessFirstCommandCopiedStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_HeadlessFirstCommandExpiredTrash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

// The program's first start on the store, apart from the timed ones: it
// brings a store an earlier build wrote up to this build's shape once
// (columns and indexes added), which later starts skip. Exec to the first
// answered get_meetings, in milliseconds; nullopt when it did not answer.
std::optional<double> first_start_ms() {
  const auto started = std::chrono::steady_clock::now();
  auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, environment());
  if (!app) return std::nullopt;
  auto url = (*app)->wait_for_url(kUrlLimit);
  auto reply = url ? quil::testing::invoke_bridge(*url, "get_meetings", kMeetingListPage)
                   : std::expected<nlohmann::json, std::string>(std::unexpected("no bridge URL"));
  const double ms = elapsed_ms(started);
  (*app)->stop(SIGTERM);
  if (!reply) return std::nullopt;
  return ms;
}

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_store();
  const std::optional<double> first = first_start_ms();
  quil::bench::require_fixture(first.has_value(), "the program's first start on the store did not answer get_meetings");
  std::printf("first start on the store (brings it to this build's shape once; not in the timed starts): %.0f ms\n",
              *first);
  build_expired_store();
  build_store_without_sync_ids();
  std::printf("goal: BM_HeadlessFirstCommand and BM_HeadlessFirstCommandWithoutSyncIds (exec to the first answered "
              "get_meetings) under 300 ms median; first_get_meetings_ms near settled_get_meetings_ms; "
              "BM_HeadlessFirstCommandExpiredTrash as fast as BM_HeadlessFirstCommandCopiedStore, its trash purged\n");
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_SpawnVersion",
                                        {{"BM_HeadlessFirstCommand", kFirstCommandGoalMs},
                                         {"BM_HeadlessFirstCommandWithoutSyncIds", kFirstCommandGoalMs}});
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
  std::filesystem::remove_all(g_trash_home, ec);
  return rc;
}
