// The event cache's day reads on a cache of 100,000 events spread over a
// year (about 274 a day, start texts in UTC and in +09:00), every row
// fresh, against reading one event by id; beside them, a three-day event
// that began two days ago and runs now. Then the page command
// calendar_get_active_event itself, dispatched by the application's
// command table with a connected account, answered from the cache (today's
// events and those running from before today, each read bounded from both
// sides) and timed from the dispatch to the answer. Goal:
// get_cached_events_for_day, get_cached_events_today, the read of the
// events running from before today and calendar_get_active_event under
// 5 ms median each, the program ending with status 1 when one is missed;
// the cache is found by its indexes, not read and parsed whole.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>

#include "app/store.hpp"
#include "calendar/cache.hpp"
#include "calendar/commands.hpp"
#include "db/db.hpp"
#include "ratio_reporter.hpp"
#include "shell/core.hpp"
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

// The application with the calendar's commands over the cache's store and
// an account that counts as connected; answered from the cache, the
// command never asks the account for events.
std::unique_ptr<quil::shell::App> g_app;

quil::shell::App& calendar_app() {
  if (!g_app) {
    auto made = std::make_unique<quil::shell::App>();
    made->paths().app_data = g_dir;
    auto conn = quil::app::open_store(g_dir);
    quil::bench::require_fixture(conn.has_value(), "the application's connection");
    made->manage_new<quil::db::DbState>(std::move(*conn));
    made->manage_new<quil::calendar::CalendarSources>(quil::calendar::CalendarSources{
        .connected = []() -> std::expected<bool, std::string> { return true; }, .fresh = nullptr});
    quil::calendar::register_commands(made->commands());
    g_app = std::move(made);
  }
  return *g_app;
}

void BM_GetActiveEventCommand(benchmark::State& state) {
  quil::shell::App& app = calendar_app();
  for (auto _ : state) {
    std::promise<quil::Reply> answered;
    app.dispatch("calendar_get_active_event", nlohmann::json::object(),
                 [&](quil::Reply reply) { answered.set_value(std::move(reply)); });
    const quil::Reply reply = answered.get_future().get();
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
    if (reply->is_null()) {
      state.SkipWithError("no event running now was answered");
      break;
    }
  }
}
BENCHMARK(BM_GetActiveEventCommand)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_cache();
  std::printf("goal: each day read, the read of the events running from before today and calendar_get_active_event "
              "under 5 ms median\n");
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_CachedEventById",
                                        {{"BM_CachedEventsForDay", 5.0},
                                         {"BM_CachedEventsToday", 5.0},
                                         {"BM_CachedEventsRunningFromBeforeToday", 5.0},
                                         {"BM_GetActiveEventCommand", 5.0}});
  g_app.reset();
  g_conn.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
