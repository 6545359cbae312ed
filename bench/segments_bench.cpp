// insert_segments of a four-hour transcript (6,000 segments with word
// timings, Japanese text), against the bare cost of the same rows: one
// prepared INSERT in one transaction, without cleaning, de-duplication,
// sync ids or the device-sync queue. The pipeline pays this once per
// recording on its own connection. Goal: under 1 s median.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/segments.hpp"
#include "meetings/transcript.hpp"
#include "ratio_reporter.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

constexpr int kSegments = 6000;
constexpr double kSegmentSeconds = 2.4;  // 6,000 x 2.4 s = 4 hours

std::filesystem::path g_dir;
std::vector<quil::meetings::TranscriptSegment> g_transcript;

const char* const kPhrases[] = {
    "来週までに見積もりを確認して、先方に共有してください。。",
    "はい、その件は承知しました！！！",
    "納期については、、もう一度調整が必要だと思います",
    "えー、、予算の上限はいくらでしたっけ？？？",
    "では次の議題に移りましょう。",
};

quil::meetings::TranscriptSegment make_segment(int i) {
  std::string text = std::string(kPhrases[i % 5]) + " 第" + std::to_string(i) + "項";
  double start = i * kSegmentSeconds;
  std::vector<quil::meetings::WordTiming> words;
  for (int w = 0; w < 12; ++w) {
    words.push_back({"単語" + std::to_string(w), start + w * 0.2, start + w * 0.2 + 0.18,
                     "speaker_" + std::to_string(i % 4)});
  }
  return {"Speaker " + std::to_string(i % 4 + 1), start, start + kSegmentSeconds - 0.1, text, std::move(words)};
}

quil::db::Connection open_store() {
  auto conn = quil::app::open_store(g_dir);
  if (!conn) std::abort();
  return std::move(*conn);
}

void setup_store() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_dir = ::mkdtemp(pattern.data());
  auto conn = open_store();
  quil::bench::require_fixture(bool(conn.exec_batch("INSERT INTO meetings (id, title, status) VALUES ('m1', '週次定例', 'processing')")), "conn.exec_batch(\"INSERT INTO meetings (id, title, status) VALUES (...");
  for (int i = 0; i < kSegments; ++i) g_transcript.push_back(make_segment(i));
}

void set_sync(quil::db::Connection& conn, bool on) {
  (void)conn.exec_batch(on ? "INSERT OR REPLACE INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')"
                           : "DELETE FROM preferences WHERE key = 'device_sync_enabled'");
}

void BM_PlainInsertBaseline(benchmark::State& state) {
  auto conn = open_store();
  std::vector<std::string> words_json, sync_ids;
  for (int i = 0; i < kSegments; ++i) {
    words_json.push_back(quil::compact_json(quil::meetings::to_json(*g_transcript[i].words)));
    sync_ids.push_back("baseline-" + std::to_string(i));
  }
  for (auto _ : state) {
    quil::bench::require_fixture(bool(conn.exec_batch("BEGIN")), "conn.exec_batch(\"BEGIN\")");
    quil::bench::require_fixture(bool(conn.execute("DELETE FROM segments WHERE meeting_id = 'm1'")), "conn.execute(\"DELETE FROM segments WHERE meeting_id = 'm1'\")");
    auto insert = conn.prepare(
        "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text, words_json, sync_id, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (int i = 0; i < kSegments; ++i) {
      const auto& s = g_transcript[i];
      insert->reset();
      insert->bind_all("m1", s.speaker, s.start_sec, s.end_sec, s.text, words_json[i], sync_ids[i],
                       "2025-03-01T09:00:00+00:00");
      if (!insert->run()) state.SkipWithError("insert failed");
    }
    quil::bench::require_fixture(bool(conn.exec_batch("COMMIT")), "conn.exec_batch(\"COMMIT\")");
  }
}
BENCHMARK(BM_PlainInsertBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);

void run_insert_segments(benchmark::State& state, bool sync_on) {
  auto conn = open_store();
  set_sync(conn, sync_on);
  for (auto _ : state) {
    auto done = quil::meetings::insert_segments(conn, "m1", g_transcript);
    if (!done) state.SkipWithError(done.error().c_str());
    state.PauseTiming();
    quil::bench::require_fixture(bool(conn.exec_batch("DELETE FROM sync_queue")), "conn.exec_batch(\"DELETE FROM sync_queue\")");
    state.ResumeTiming();
  }
  set_sync(conn, false);
}

void BM_InsertSegmentsSyncOff(benchmark::State& state) { run_insert_segments(state, false); }
BENCHMARK(BM_InsertSegmentsSyncOff)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);

void BM_InsertSegmentsSyncOn(benchmark::State& state) { run_insert_segments(state, true); }
BENCHMARK(BM_InsertSegmentsSyncOn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  setup_store();
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_PlainInsertBaseline");
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
