// enable_encryption on a store of 50,000 transcript segments with word
// timings (Japanese text), as the command runs it on the task runtime:
// switched on first, then batches of a few hundred rows each on a
// connection of its own, then both search indexes rebuilt and the file
// rewritten. BM_CheapCommandsDuringEnable measures what cheap page commands
// wait for the shared connection meanwhile.
// Baseline: the bare cost of the same encryption -- every text and word
// list sealed in memory and written back in one transaction, with no
// index, log or file work. Each run starts from a fresh copy of the plain
// store. (Encrypting row by row in autocommit took 17 s for such a store.)
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/store.hpp"
#include "audit/audit.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segments.hpp"
#include "meetings/transcript.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "preferences/preferences.hpp"
#include "ratio_reporter.hpp"
#include "security/encryption.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSegments = 50000;

fs::path g_root;
fs::path g_template;

quil::meetings::TranscriptSegment make_segment(int i) {
  std::vector<quil::meetings::WordTiming> words;
  for (int w = 0; w < 6; ++w) words.push_back({"単語" + std::to_string(w), i + w * 0.2, i + w * 0.2 + 0.18});
  return {"Speaker " + std::to_string(i % 4 + 1), double(i), i + 0.9,
          "来週までに見積もりを確認して、先方に共有してください。第" + std::to_string(i) + "項", std::move(words)};
}

void make_template() {
  std::string pattern = (fs::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_root = ::mkdtemp(pattern.data());
  g_template = g_root / "template";
  fs::create_directories(g_template);
  auto conn = quil::app::open_store(g_template);
  if (!conn || !quil::audit::create_audit_table(*conn) || !quil::security::migrate_encryption_columns(*conn)) {
    std::abort();
  }
  std::vector<quil::meetings::TranscriptSegment> transcript;
  for (int i = 0; i < kSegments; ++i) transcript.push_back(make_segment(i));
  quil::bench::require_fixture(bool(conn->exec_batch("INSERT INTO meetings (id, title, status) VALUES ('m1', '週次定例', 'ready')")), "conn->exec_batch(\"INSERT INTO meetings (id, title, status) VALUES ...");
  if (!quil::meetings::insert_segments(*conn, "m1", transcript)) std::abort();
  quil::bench::require_fixture(bool(conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)")), "conn->exec_batch(\"PRAGMA wal_checkpoint(TRUNCATE)\")");
}

// A fresh copy of the plain store, opened.
quil::db::Connection fresh_store() {
  const fs::path dir = g_root / "run";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(g_template / quil::db::kDbFileName, dir / quil::db::kDbFileName);
  auto conn = quil::app::open_store(dir);
  if (!conn) std::abort();
  return std::move(*conn);
}

void BM_SealAndWriteBaseline(benchmark::State& state) {
  auto key = quil::db::EncryptionKey::generate();
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = fresh_store();
    state.ResumeTiming();
    quil::bench::require_fixture(bool(conn.exec_batch("BEGIN")), "conn.exec_batch(\"BEGIN\")");
    auto select = conn.prepare("SELECT id, text, words_json FROM segments");
    auto update = conn.prepare(
        "UPDATE segments SET text = ?1, text_nonce = ?2, words_json = ?3, words_json_nonce = ?4 WHERE id = ?5");
    while (*select->step()) {
      auto text = quil::db::encrypt_field(*key, select->column_text(1));
      auto words = quil::db::encrypt_field(*key, select->column_text(2));
      update->reset();
      update->bind_all(text->first, text->second, words->first, words->second, select->column_int(0));
      if (!update->run()) state.SkipWithError("update failed");
    }
    quil::bench::require_fixture(bool(conn.exec_batch("COMMIT")), "conn.exec_batch(\"COMMIT\")");
  }
}
BENCHMARK(BM_SealAndWriteBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Also counts longest_step_ms: the longest time between two progress
// reports, about the longest that other commands wait for the store (one
// batch, or the final rebuild and rewrite).
void BM_EnableEncryption(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto secret_store = std::make_shared<quil::pal::FakeSecretStore>();
  double longest_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    quil::db::DbState db(fresh_store());
    quil::security::EncryptionState encryption;
    state.ResumeTiming();
    Clock::time_point last = Clock::now();
    auto done = quil::security::enable_encryption(encryption, db, secret_store, [&](const auto&) {
      const Clock::time_point now = Clock::now();
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.counters["longest_step_ms"] = longest_ms;
}
BENCHMARK(BM_EnableEncryption)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// A cheap page command's wait while enable_encryption runs: the command
// bodies of get_preferences and get_meetings, called in turn on the shared
// connection every 2 ms from the start of the call to its end. Goal: p99
// under 50 ms. The figures are printed after the table.
std::vector<double> g_cheap_ms;

void BM_CheapCommandsDuringEnable(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto secret_store = std::make_shared<quil::pal::FakeSecretStore>();
  for (auto _ : state) {
    state.PauseTiming();
    quil::db::DbState db(fresh_store());
    quil::security::EncryptionState encryption;
    state.ResumeTiming();
    std::atomic<bool> finished = false;
    std::string failure;
    std::thread pass([&] {
      pthread_setname_np(pthread_self(), "bench-encrypt");
      if (auto done = quil::security::enable_encryption(encryption, db, secret_store); !done) failure = done.error();
      finished = true;
    });
    for (int i = 0; !finished; ++i) {
      const Clock::time_point asked = Clock::now();
      auto answer = i % 2 == 0 ? quil::preferences::cmd::get_preferences(db) : quil::meetings::cmd::get_meetings(db);
      g_cheap_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      if (!answer) failure = answer.error().text();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pass.join();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}
BENCHMARK(BM_CheapCommandsDuringEnable)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void print_cheap_waits() {
  if (g_cheap_ms.empty()) return;
  std::printf("\ncheap commands (get_preferences, get_meetings) during enable_encryption on %d segments, %zu calls: "
              "p50 %.2f ms  p99 %.2f ms  max %.2f ms (goal: p99 under 50 ms)\n",
              kSegments, g_cheap_ms.size(), quil::bench::percentile(g_cheap_ms, 0.5),
              quil::bench::percentile(g_cheap_ms, 0.99), quil::bench::percentile(g_cheap_ms, 1));
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  make_template();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_SealAndWriteBaseline");
  print_cheap_waits();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return rc;
}
