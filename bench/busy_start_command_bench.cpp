// How quickly cheap page calls answer while start-up's background work runs.
// `quil --headless` starts on a copy of the benchmark library (10,000
// meetings with transcripts), each meeting with notes that name a few people
// and companies, with a Gemini key pointing at the tests' loopback embedding
// service: start-up then runs the entity back-fill over every meeting, the
// embedding back-fill against the loopback service, search upkeep and the
// audio clean-up, all at once. Meanwhile get_preferences and get_meetings
// (the meeting list's first page, as the page asks for it) are called
// through the HTTP bridge, one after the other, for a fixed window; then
// again once the entity back-fill has ended, as the baseline. Each
// get_meetings must answer the page it asked for (101 meetings). Goal: a cheap
// call answers within 50 ms at p99 while that work runs (maximum printed
// too); the verdict is printed and a goal missed ends the program with
// status 1. The ratios to the baseline say what the background work adds
// to each call's own cost. A call that fails, or a fixture that cannot be
// built, also ends it with status 1.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "meeting_library.hpp"
#include "ratio_reporter.hpp"
#include "support/embedding_fake.hpp"
#include "support/headless_app.hpp"
#include "util/log.hpp"

namespace {

constexpr auto kBusyUrlLimit = std::chrono::seconds(60);
// How long the calls go on once the bridge answers: the entity back-fill of
// the whole library and the first stretch of embeddings fall inside it.
constexpr auto kBusyWindow = std::chrono::seconds(20);
// The baseline: calls once the entity back-fill has ended (waited for at
// most kBusySettleLimit), for kSettledWindow.
constexpr auto kBusySettleLimit = std::chrono::seconds(180);
constexpr auto kSettledWindow = std::chrono::seconds(10);
constexpr double kBusyGoalMs = 50.0;
// What the meeting list asks for first (ui/views/meetings.js): a page and
// one more, which tells whether there are more.
const nlohmann::json kMeetingListPage = {{"limit", 101}, {"offset", 0}};

// A home holding a copy of the library with notes for every meeting.
std::filesystem::path busy_build_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  quil::bench::require_fixture(made != nullptr, "temporary home");
  std::filesystem::path home = made;
  auto dir = home / "data" / "com.quil.desktop";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(quil::bench::meeting_library_dir() / quil::db::kDbFileName, dir / quil::db::kDbFileName);
  auto conn = quil::app::open_store(dir);
  quil::bench::require_fixture(conn.has_value(), "open the library copy");
  auto notes = conn->prepare(
      "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, open_topics, entities, "
      "raw_json) VALUES (?1, ?2, 'bench', ?3, '[]', '[]', '[]', '[]', ?4, ?5)");
  quil::bench::require_fixture(notes.has_value(), "prepare notes");
  quil::bench::Rng rng{20250311};
  quil::bench::MeetingTalk talk;
  const auto& names = quil::bench::MeetingTalk::names();
  quil::bench::require_fixture(conn->exec_batch("BEGIN").has_value(), "begin");
  for (int m = 0; m < quil::bench::kLibraryMeetings; ++m) {
    const std::string id = quil::bench::library_meeting_id(m);
    const std::string summary = talk.segment(rng) + talk.segment(rng);
    const std::string entities =
        fmt::format(R"([{{"name":"{}","type":"person"}},{{"name":"{}","type":"person"}},{{"name":"{}社","type":"company"}}])",
                    rng.pick(names), rng.pick(names), talk.noun(rng));
    const std::string raw = fmt::format(R"({{"summary":"{}","entities":{}}})", summary, entities);
    notes->reset();
    notes->bind_all(id + "-notes", id, summary, entities, raw);
    quil::bench::require_fixture(notes->run().has_value(), "insert notes");
  }
  quil::bench::require_fixture(conn->exec_batch("COMMIT").has_value(), "commit");
  return home;
}

struct BusySeries {
  std::vector<double> ms;
  void print(const char* name) const {
    std::printf("  %-28s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu calls)\n", name,
                quil::bench::percentile(ms, 0.5), quil::bench::percentile(ms, 0.99),
                quil::bench::percentile(ms, 1.0), ms.size());
  }
};

}  // namespace

int main() {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  const std::filesystem::path home = busy_build_home();
  quil::testing::FakeEmbeddingService gemini;
  auto app = quil::testing::HeadlessApp::start(
      quil::testing::quil_binary(), {"--headless"},
      {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "GEMINI_API_KEY=bench-gemini-key",
       "QUIL_GEMINI_BASE_URL=" + gemini.url()});
  quil::bench::require_fixture(app.has_value(), "start quil --headless");
  auto url = (*app)->wait_for_url(kBusyUrlLimit);
  if (!url) std::fprintf(stderr, "%s\n", (*app)->output().c_str());
  quil::bench::require_fixture(url.has_value(), "quil --headless printed its bridge URL");

  int failures = 0;
  // The two calls, one after the other, for window.
  auto measure = [&](std::chrono::seconds window) {
    std::map<std::string, BusySeries> series;
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until && failures == 0) {
      for (const char* cmd : {"get_preferences", "get_meetings"}) {
        std::expected<nlohmann::json, std::string> reply;
        const nlohmann::json args =
            std::string_view(cmd) == "get_meetings" ? kMeetingListPage : nlohmann::json::object();
        const double ms = quil::bench::time_ms([&] { reply = quil::testing::invoke_bridge(*url, cmd, args); });
        if (!reply || !reply->value("ok", false)) {
          std::fprintf(stderr, "FAILED: %s: %s\n", cmd, reply ? reply->dump().c_str() : reply.error().c_str());
          ++failures;
          break;
        }
        // The list's page, not the whole library: a call that ignored the
        // limit would be timed on another answer than the page's.
        if (args.contains("limit") && reply->at("value").size() != args["limit"].get<size_t>()) {
          std::fprintf(stderr, "FAILED: %s answered %zu meetings for a page of %s\n", cmd, reply->at("value").size(),
                       args.dump().c_str());
          ++failures;
          break;
        }
        series[cmd].ms.push_back(ms);
      }
    }
    return series;
  };
  const size_t embeds_before = gemini.requests().size();
  const auto busy = measure(kBusyWindow);
  const size_t embeds = gemini.requests().size() - embeds_before;
  auto entity_pass_ended = [&] { return (*app)->output().find("Startup entity backfill: synced") != std::string::npos; };
  const bool ended_inside_window = entity_pass_ended();
  const auto settle_until = std::chrono::steady_clock::now() + kBusySettleLimit;
  while (!entity_pass_ended() && std::chrono::steady_clock::now() < settle_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const bool settled = entity_pass_ended();
  const auto baseline = failures == 0 && settled ? measure(kSettledWindow) : std::map<std::string, BusySeries>{};
  (*app)->stop(SIGTERM);

  std::printf("\nCheap calls through the bridge during start-up's background work (goal: under %.0f ms):\n", kBusyGoalMs);
  for (const auto& [name, s] : busy) s.print(name.c_str());
  std::printf("  embedding requests served meanwhile: %zu\n", embeds);
  std::printf("  entity back-fill finished inside the window: %s\n", ended_inside_window ? "yes" : "no");
  if (baseline.empty()) {
    std::printf("Baseline: none (the entity back-fill did not end within %lld s)\n",
                static_cast<long long>(kBusySettleLimit.count()));
  } else {
    std::printf("The same calls once the entity back-fill has ended, and the busy window's ratio to them:\n");
    for (const auto& [name, s] : baseline) {
      s.print(name.c_str());
      const auto it = busy.find(name);
      if (it == busy.end() || it->second.ms.empty() || s.ms.empty()) continue;
      std::printf("  %-28s busy/settled: p50 x%.2f  p99 x%.2f\n", name.c_str(),
                  quil::bench::percentile(it->second.ms, 0.5) / quil::bench::percentile(s.ms, 0.5),
                  quil::bench::percentile(it->second.ms, 0.99) / quil::bench::percentile(s.ms, 0.99));
    }
  }
  bool goals_met = true;
  std::printf("Verdict (p99 during the busy window, goal under %.0f ms):\n", kBusyGoalMs);
  for (const char* cmd : {"get_preferences", "get_meetings"}) {
    const auto it = busy.find(cmd);
    const bool measured = it != busy.end() && !it->second.ms.empty();
    const double p99 = measured ? quil::bench::percentile(it->second.ms, 0.99) : 0;
    const bool met = measured && p99 <= kBusyGoalMs;
    std::printf("  %-28s %s\n", cmd,
                !measured ? "not measured: MISSED" : fmt::format("p99 {:.2f} ms: {}", p99, met ? "met" : "MISSED").c_str());
    goals_met = goals_met && met;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return failures == 0 && goals_met ? 0 : 1;
}
