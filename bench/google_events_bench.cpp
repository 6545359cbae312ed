// Reading upcoming events across 5 linked accounts x 20 selected calendars
// from the tests' loopback Google, each answer held back 200 ms. Baseline:
// one calendar request, that is one answer's latency. Goal: the whole read
// under 1 s wall.
//
// A read runs at most 8 requests at once, and asks each account's
// calendars in one batch request: 5 requests side by side. The second case
// is a service that refuses batches: 100 requests, 8 at a time, need
// ceil(100 / 8) = 13 rounds of 200 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "calendar/preference_accessors.hpp"
#include "db/preference_accessors.hpp"
#include "google/service.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "ratio_reporter.hpp"
#include "support/google_fake.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quil;

constexpr int kAccounts = 5;
constexpr int kCalendars = 20;

struct Library {
  testing::GoogleFake fake;
  testing::TempDir data;
  std::shared_ptr<pal::FakeSecretStore> store = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache = std::make_shared<security::SecretCache>();
  std::unique_ptr<db::DbState> db;
  std::unique_ptr<google::GoogleCalendarState> state;
  std::string first_calendar;

  Library() {
    security::KeyManager keys(store, cache);
    (void)keys.set_key(google::kClientIdKey, "bench-client");
    db = std::make_unique<db::DbState>(std::move(quil::app::open_store(data.path()).value()));
    std::vector<std::string> selected;
    for (int c = 0; c < kCalendars; ++c) selected.push_back(fmt::format("cal{}@group.calendar.google.com", c));
    first_calendar = selected.front();
    for (int a = 0; a < kAccounts; ++a) {
      std::vector<testing::GoogleFake::Calendar> calendars;
      for (int c = 0; c < kCalendars; ++c) {
        nlohmann::json event{{"id", fmt::format("a{}c{}", a, c)},
                             {"summary", "定例"},
                             {"start", {{"dateTime", fmt::format("2026-05-01T{:02}:00:00+09:00", c)}}},
                             {"end", {{"dateTime", fmt::format("2026-05-01T{:02}:30:00+09:00", c)}}},
                             {"hangoutLink", "https://meet.google.com/abc-defg-hij"}};
        calendars.push_back({selected[c], "cal", c == 0, {event}});
      }
      fake.add_account(fmt::format("user{}@example.com", a), "", std::move(calendars));
    }
    state = std::make_unique<google::GoogleCalendarState>(google::GoogleCalendarClient::load(keys, fake.services()));
    for (int a = 0; a < kAccounts; ++a) {
      fake.sign_in_next_as(fmt::format("user{}@example.com", a));
      if (!google::connect(*state, *db, std::nullopt)) std::abort();
    }
    (void)db->with([&](db::Connection& conn) { return calendar::set_calendar_selected_ids(conn, selected); });
    fake.set_latency(std::chrono::milliseconds(200));
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_OneCalendarRequest(benchmark::State& state) {
  auto& lib = library();
  auto copy = lib.state->lock().value().get();
  auto token = copy.valid_token_for(0).value();
  for (auto _ : state) {
    auto events = google::fetch_raw_events_for_calendar(copy.services(), token, lib.first_calendar,
                                                        "2026-05-01T00:00:00+00:00", "2026-05-02T00:00:00+00:00", 50);
    if (!events) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_OneCalendarRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void read_upcoming(benchmark::State& state, bool batches) {
  auto& lib = library();
  lib.fake.refuse_batches(!batches);
  for (auto _ : state) {
    auto events = google::upcoming_events(*lib.state, *lib.db, 72);
    if (!events || events->size() != kAccounts * kCalendars) state.SkipWithError("read failed");
  }
  lib.fake.refuse_batches(false);
}

void BM_UpcomingEvents5x20(benchmark::State& state) { read_upcoming(state, true); }
BENCHMARK(BM_UpcomingEvents5x20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_UpcomingEvents5x20WithoutBatches(benchmark::State& state) { read_upcoming(state, false); }
BENCHMARK(BM_UpcomingEvents5x20WithoutBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_OneCalendarRequest"); }
