// The event cache's day reads on a cache of 100,000 events spread over a
// year (about 274 a day, start texts in UTC and in +09:00), every row
// fresh, against reading one event by id; beside them, a three-day event
// that began two days ago and runs now. Goal: get_cached_events_for_day,
// get_cached_events_today and the read of the events running from before
// today (what calendar_get_active_event adds to today's) under 5 ms
// median each, the program ending with status 1 when one is missed; the
// cache is found by its indexes, not read and parsed whole.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "app/store.hpp"
#include "calendar/cache.hpp"
#include "db/db.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace {

using quil::calendar::Clock;

constexpr int kCachedEvents = 100'000;

std::filesystem::path g_dir;
std::optional<quil::db::Connection> g_conn;
const Clock::time_point g_now = Clock::now();

std::string cache_bench_text(Clock::time_point t, bool tokyo) {
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
  if (!tokyo) return quil::util::to_rfc3339_seconds(seconds);
  // The same instant written with the +09:00 offset.
  std::string utc = quil::util::to_rfc3339_seconds(seconds + std::chrono::hours(9));
  return utc.substr(0, 19) + "+09:00";
}

void build_cache() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  g_dir = ::mkdtemp(pattern.data());
  auto conn = quil::app::open_store(g_dir);
  if (!conn) std::abort();
  quil::bench::require_fixture(bool(conn->exec_batch("BEGIN")), "conn->exec_batch(\"BEGIN\")");
  const auto first = g_now - std::chrono::hours(24 * 182);
  const auto step = std::chrono::seconds(365 * 24 * 3600 / kCachedEvents);
  for (int i = 0; i < kCachedEvents; ++i) {
    const auto start = first + step * i;
    quil::calendar::CalendarEvent event{
        .id = "ev-" + std::to_string(i),
        .title = "週次定例 " + std::to_string(i),
        .description = "予算と納期の確認",
        .start = cache_bench_text(start, i % 2 == 0),
        .end = cache_bench_text(start + std::chrono::minutes(30), i % 2 == 0),
        .attendees = {{.email = "sato@example.com", .display_name = "佐藤", .role = quil::calendar::AttendeeRole::Organizer},
                      {.email = "kim@example.com", .response_status = quil::calendar::ResponseStatus::Accepted}},
        .conference_url = "https://meet.google.com/abc-defg-hij"};
    if (!quil::calendar::upsert_event(*conn, "google", event, g_now)) std::abort();
  }
  quil::calendar::CalendarEvent offsite{.id = "offsite",
                                        .title = "合宿",
                                        .start = cache_bench_text(g_now - std::chrono::hours(48), true),
                                        .end = cache_bench_text(g_now + std::chrono::hours(24), true)};
  if (!quil::calendar::upsert_event(*conn, "google", offsite, g_now)) std::abort();
  quil::bench::require_fixture(bool(conn->exec_batch("COMMIT")), "conn->exec_batch(\"COMMIT\")");
  g_conn.emplace(std::move(*conn));
}

void BM_CachedEventById(benchmark::State& state) {
  for (auto _ : state) {
    auto event = quil::calendar::get_cached_event(*g_conn, "ev-50000", g_now);
    if (!event || !*event) state.SkipWithError("no event");
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_CachedEventById)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_CachedEventsForDay(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    auto events = quil::calendar::get_cached_events_for_day(*g_conn, g_now - std::chrono::hours(24 * 30));
    if (!events) state.SkipWithError(events.error().message().c_str());
    found = events ? events->size() : 0;
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(found);
}
BENCHMARK(BM_CachedEventsForDay)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_CachedEventsToday(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    auto events = quil::calendar::get_cached_events_today(*g_conn, g_now + std::chrono::seconds(60));
    if (!events) state.SkipWithError(events.error().message().c_str());
    found = events ? events->size() : 0;
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(found);
}
BENCHMARK(BM_CachedEventsToday)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_CachedEventsRunningFromBeforeToday(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    auto events = quil::calendar::get_cached_events_running_from_before_today(*g_conn, g_now);
    if (!events) state.SkipWithError(events.error().message().c_str());
    found = events ? events->size() : 0;
    benchmark::DoNotOptimize(events);
  }
  if (found == 0) state.SkipWithError("the event running since two days ago was not read");
  state.counters["events"] = static_cast<double>(found);
}
BENCHMARK(BM_CachedEventsRunningFromBeforeToday)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_cache();
  std::printf("goal: each day read and the read of the events running from before today under 5 ms median\n");
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_CachedEventById",
                                        {{"BM_CachedEventsForDay", 5.0},
                                         {"BM_CachedEventsToday", 5.0},
                                         {"BM_CachedEventsRunningFromBeforeToday", 5.0}});
  g_conn.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
