// The dashboard's statistics on the 10,000-meeting library (1,000,000
// transcript segments, 2% of the meetings in the trash), as the commands
// compute them on the shared connection: get_analytics_report (counts,
// durations, top speakers over every segment, meetings per day, action
// items of every notes row) and get_meeting_trends (per day, hours per
// week, topics).
//
// The cached library is copied, then given what the dashboard reads and
// the generator leaves out: notes with three to six action items each
// (some done), 500 entities with 50,000 mentions, and dates moved so the
// newest meeting is today (the windows then hold meetings).
//
// Baseline: one pass over every segment's speaker (SELECT COUNT(speaker)),
// the floor of the top-speaker statistic. Goal: the report under 200 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "knowledge/dashboard.hpp"
#include "latency.hpp"
#include "meeting_library.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using quil::bench::percentile;
using quil::bench::time_ms;

fs::path g_dir;
quil::db::Connection* g_conn = nullptr;
std::vector<double> g_report_ms, g_trends_ms, g_floor_ms;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
  }
}

void add_dashboard_rows(quil::db::Connection& conn) {
  quil::bench::Rng rng{113};
  // Newest meeting today, the others as far before it as they were.
  must(conn.exec_batch("UPDATE meetings SET date = strftime('%Y-%m-%dT%H:%M:%S+00:00', date, "
                       "'+' || CAST(julianday(date('now')) - julianday((SELECT date(MAX(date)) FROM meetings)) "
                       "AS INTEGER) || ' days')")
           .has_value(),
       "moving dates");
  must(conn.exec_batch("BEGIN").has_value(), "begin");
  auto note = conn.prepare("INSERT INTO notes (id, meeting_id, action_items) VALUES (?1, ?1, ?2)");
  must(note.has_value(), "notes statement");
  for (int m = 0; m < quil::bench::kLibraryMeetings; ++m) {
    std::string items = "[";
    const int count = 3 + static_cast<int>(rng.below(4));
    for (int i = 0; i < count; ++i) {
      items += fmt::format(R"({}{{"owner":"田中","task":"資料{}の作成と共有","due":null,"done":{}}})", i ? "," : "",
                           i, rng.chance(0.4) ? "true" : "false");
    }
    items += "]";
    note->reset();
    note->bind_all(quil::bench::library_meeting_id(m), items);
    must(note->run().has_value(), "notes row");
  }
  auto entity = conn.prepare("INSERT INTO entities (id, name, entity_type) VALUES (?1, ?2, 'company')");
  auto mention = conn.prepare("INSERT INTO entity_mentions (entity_id, meeting_id) VALUES (?1, ?2)");
  must(entity.has_value() && mention.has_value(), "entity statements");
  for (int e = 0; e < 500; ++e) {
    entity->reset();
    entity->bind_all(fmt::format("e{}", e), fmt::format("取引先{}", e));
    must(entity->run().has_value(), "entity row");
  }
  for (int k = 0; k < 50'000; ++k) {
    mention->reset();
    // Skewed: low entity numbers are mentioned most.
    const size_t e = rng.below(1 + rng.below(500));
    mention->bind_all(fmt::format("e{}", e), quil::bench::library_meeting_id(static_cast<int>(rng.below(10'000))));
    must(mention->run().has_value(), "mention row");
  }
  must(conn.exec_batch("COMMIT").has_value(), "commit");
}

void BM_SpeakerPass(benchmark::State& state) {
  for (auto _ : state) {
    g_floor_ms.push_back(time_ms([] {
      auto count = quil::knowledge::query_scalar_i64(*g_conn, "SELECT COUNT(speaker) FROM segments");
      benchmark::DoNotOptimize(count);
    }));
  }
}

void BM_AnalyticsReport(benchmark::State& state) {
  for (auto _ : state) {
    g_report_ms.push_back(time_ms([&] {
      auto report = quil::knowledge::MeetingAnalytics(*g_conn).generate_report_from_conn();
      if (!report || report->total_meetings == 0) state.SkipWithError("no report");
      benchmark::DoNotOptimize(report);
    }));
  }
}

void BM_MeetingTrends(benchmark::State& state) {
  for (auto _ : state) {
    g_trends_ms.push_back(time_ms([&] {
      auto trends = quil::knowledge::MeetingAnalytics(*g_conn).meeting_trends(30, 8, 10);
      if (!trends || trends->meetings_per_day.empty()) state.SkipWithError("no trends");
      benchmark::DoNotOptimize(trends);
    }));
  }
}

void register_runs(const char* name, void (*fn)(benchmark::State&), int runs) {
  benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(runs)
      ->ReportAggregatesOnly(true);
}

// Each statistic of the report alone, once, to show where the time goes.
void print_breakdown() {
  quil::knowledge::MeetingAnalytics analytics(*g_conn);
  std::printf("one run of each statistic:\n");
  std::printf("  top participants  %8.2f ms\n", time_ms([&] { (void)analytics.query_top_participants(); }));
  std::printf("  meetings per day  %8.2f ms\n", time_ms([&] { (void)analytics.query_meetings_per_day(30); }));
  std::printf("  hours per week    %8.2f ms\n", time_ms([&] { (void)analytics.query_recording_hours_per_week(8); }));
  std::printf("  action items      %8.2f ms\n", time_ms([&] { (void)analytics.count_action_items(); }));
  std::printf("  topics            %8.2f ms\n", time_ms([&] { (void)analytics.query_most_discussed_topics(10); }));
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  const fs::path library = quil::bench::meeting_library_dir();
  g_dir = fs::temp_directory_path() / ("quil-dashboard-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  const double copy_ms = time_ms([&] {
    fs::copy_file(library / quil::db::kDbFileName, g_dir / quil::db::kDbFileName);
  });
  auto conn = quil::app::open_store(g_dir);
  must(conn.has_value(), "opening the copy");
  const double rows_ms = time_ms([&] { add_dashboard_rows(*conn); });
  std::printf("library copied in %.0f ms, dashboard rows added in %.0f ms\n", copy_ms, rows_ms);
  g_conn = &*conn;
  const double first_ms = time_ms([] { (void)quil::knowledge::MeetingAnalytics(*g_conn).generate_report_from_conn(); });
  std::printf("first report (pages read from disk into the cache): %.2f ms\n", first_ms);
  print_breakdown();
  const int runs = 30;
  register_runs("BM_SpeakerPass", BM_SpeakerPass, runs);
  register_runs("BM_AnalyticsReport", BM_AnalyticsReport, runs);
  register_runs("BM_MeetingTrends", BM_MeetingTrends, runs);
  const int rc = quil::bench::run_with_ratios(argc, argv, "BM_SpeakerPass");
  for (double p : {0.5, 0.95}) {
    std::printf("p%-3.0f get_analytics_report %8.2f ms (goal < 200)   get_meeting_trends %8.2f ms   speaker pass %8.2f ms\n",
                p * 100, percentile(g_report_ms, p), percentile(g_trends_ms, p), percentile(g_floor_ms, p));
  }
  g_conn = nullptr;
  conn = std::unexpected(quil::db::DbError::invalid_argument("closed"));
  fs::remove_all(g_dir);
  return rc;
}
