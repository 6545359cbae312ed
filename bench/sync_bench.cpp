// Device sync's two costs a user feels:
// - catching up: a second computer pulls 100,000 transcript segments from
//   the backend (a loopback stand-in answering after 20 ms), page after
//   page until caught up. Goal: under 60 s (500 rows every 300 s would take
//   17 hours).
// - the pipeline's store step with sync on against off: a one-hour
//   meeting's 1,000 segments and its notes written, each write also queued
//   for sync when on. Goal: under 1.2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/setup.hpp"
#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segments.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "ratio_reporter.hpp"
#include "support/fake_sync_backend.hpp"
#include "sync/client.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quil;

constexpr int kPulledSegments = 100'000;
constexpr int kStoredSegments = 1'000;

fs::path fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "quil-sync-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

testing::FakeSyncBackend& backend() {
  static testing::FakeSyncBackend* fake = [] {
    auto* made = new testing::FakeSyncBackend();
    made->add_token("bench-token", "bench-user");
    made->put_row("meetings", {{"id", "m"}, {"user_id", "bench-user"}, {"title", "週次定例"}, {"status", "ready"},
                               {"updated_at", "2026-01-01T00:00:00+00:00"}, {"device_id", "other"}});
    for (int i = 0; i < kPulledSegments; ++i) {
      made->put_row("segments", {{"sync_id", fmt::format("s{:06}", i)}, {"meeting_id", "m"}, {"user_id", "bench-user"},
                                 {"speaker", "話者1"}, {"text", "来期の予算配分について各部署からの要望を確認していきましょう"},
                                 {"start_sec", i * 2.0}, {"end_sec", i * 2.0 + 1.5}, {"is_edited", false},
                                 {"updated_at", fmt::format("2026-01-01T00:{:02}:{:02}.{:06}+00:00", i / 60000 % 60,
                                                            i / 1000 % 60, i % 1000 * 1000)},
                                 {"device_id", "other"}});
    }
    made->set_latency(std::chrono::milliseconds(20));
    return made;
  }();
  return *fake;
}

void BM_PullCatchUp(benchmark::State& state) {
  auto& fake = backend();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_dir();
    { auto made = quil::app::open_store(dir); if (!made) std::abort(); }
    sync::SyncSettings settings{.base_url = fake.url(), .anon_key = "anon", .access_token = "bench-token",
                                .user_id = "bench-user", .device_id = "bench-device"};
    sync::SyncClient client(settings,
                            security::KeyManager(std::make_shared<pal::FakeSecretStore>(),
                                                 std::make_shared<security::SecretCache>()),
                            recordings::RecordingFolders(dir), http::Client());
    sync::SyncQueue queue(dir);
    state.ResumeTiming();
    auto pulled = client.pull_and_apply(queue);
    if (!pulled || *pulled != kPulledSegments + 1) state.SkipWithError("not caught up");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PullCatchUp)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

void store_meeting(benchmark::State& state, bool sync_on) {
  if (sync_on) {
    ::setenv("QUIL_DEVICE_SYNC", "1", 1);
  } else {
    ::unsetenv("QUIL_DEVICE_SYNC");
  }
  std::vector<meetings::TranscriptSegment> segments;
  for (int i = 0; i < kStoredSegments; ++i) {
    segments.push_back({fmt::format("話者{}", i % 3 + 1), i * 3.6, i * 3.6 + 3.0,
                        fmt::format("{}番目の発言です。来期の予算配分について各部署からの要望を確認します。", i)});
  }
  meetings::MeetingNotes notes;
  notes.summary = "来期の予算配分を確認した";
  notes.open_topics = {"採用計画"};
  const fs::path dir = fresh_dir();
  {
    auto conn = quil::app::open_store(dir);
    if (!conn || !action_items::create_action_items_table(*conn)) std::abort();
    conn->set_device_id("bench-device");
    int n = 0;
    for (auto _ : state) {
      const std::string id = fmt::format("m{}", n++);
      if (!meetings::insert_meeting(*conn, {.id = id, .title = "週次定例", .status = "processing",
                                            .created_at = "2026-01-01T00:00:00+00:00"})) {
        std::abort();
      }
      if (!meetings::insert_segments(*conn, id, segments)) state.SkipWithError("segments");
      if (!meetings::store_notes(*conn, id, notes, "bench")) state.SkipWithError("notes");
      if (!meetings::update_meeting_status(*conn, id, "ready", 3600, std::nullopt)) state.SkipWithError("status");
    }
  }
  fs::remove_all(dir);
  ::unsetenv("QUIL_DEVICE_SYNC");
}

// A fixed count, so both sides store the same library: each iteration adds
// a meeting, and a bigger file costs more per write.
void BM_StoreWithSyncOff(benchmark::State& state) { store_meeting(state, false); }
BENCHMARK(BM_StoreWithSyncOff)->Iterations(20)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StoreWithSyncOn(benchmark::State& state) { store_meeting(state, true); }
BENCHMARK(BM_StoreWithSyncOn)->Iterations(20)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::app::listen_to_record_events();  // as the app does: notes bring their tasks, index and sync change
  quil::util::logger("quil::sync")->set_level(spdlog::level::err);
  return quil::bench::run_with_ratios(argc, argv, "BM_StoreWithSyncOff");
}
