// A rule carried out over 10,000 past meetings (run_automation_retroactive),
// one in five of which match its condition and go to a loopback webhook
// receiver, against the plain work of that run: the same webhooks, signed,
// with the same payloads, and their run-log rows, with the meetings already
// read. Every other meeting costs the run only its checks on the store.
// Goal: the run takes at most 3x the plain work (it opened the store up to
// three times per meeting and took 158x).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "automation/actions.hpp"
#include "automation/webhook.hpp"
#include "db/db.hpp"
#include "ratio_reporter.hpp"
#include "support/fake_http_server.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quil;

constexpr int kMeetings = 10'000;
constexpr int kMatchEvery = 5;
constexpr double kGoal = 3.0;
constexpr const char* kRuleId = "rule-retro";
constexpr const char* kSecret = "bench-secret";

struct World {
  fs::path dir;
  testing::FakeHttpServer receiver{8};
  std::string url;
  std::vector<std::string> meeting_ids;
  std::vector<std::string> matching_ids;
};

World& world() {
  static World* made = [] {
    auto* w = new World();
    std::string pattern = (fs::temp_directory_path() / "quil-retro-bench-XXXXXX").string();
    w->dir = ::mkdtemp(pattern.data());
    w->receiver.on("POST", "/hook", testing::FakeResponse{.status = 200, .body = "ok"});
    w->url = w->receiver.url() + "/hook";
    ::setenv("QUIL_OUTBOUND_ALLOW_HOSTS", ("127.0.0.1:" + std::to_string(w->receiver.port())).c_str(), 1);
    auto opened = quil::app::open_store(w->dir);
    bench::require_fixture(opened.has_value(), "the store");
    db::Connection& conn = *opened;
    auto tx = db::Transaction::begin(conn);
    bench::require_fixture(tx.has_value(), "a transaction for the meetings");
    for (int i = 0; i < kMeetings; ++i) {
      const std::string id = fmt::format("m{:05}", i);
      const bool matches = i % kMatchEvery == 0;
      bool stored = conn.execute("INSERT INTO meetings (id, status, title, date, duration_sec) "
                                 "VALUES (?1, 'ready', ?2, '2026-03-01T09:00:00+00:00', 1800)",
                                 id, (matches ? "A社 定例 " : "社内 週次 ") + id)
                        .has_value();
      const std::string raw = nlohmann::json{{"summary", "来期の予算配分を確認した。"},
                                             {"decisions", {{{"content", "広告費は据え置き"}}}},
                                             {"action_items", {{{"task", "見積もりを送る"}, {"owner", "田中"}}}}}
                                  .dump();
      stored = stored && conn.execute("INSERT INTO notes (id, meeting_id, raw_json) VALUES (?1, ?2, ?3)", "n" + id, id,
                                      raw)
                             .has_value();
      for (int s = 0; s < 3 && stored; ++s) {
        stored = conn.execute("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              id, s % 2 == 0 ? "田中" : "佐藤", s * 5.0, s * 5.0 + 4.0, "予算の話を続けます")
                     .has_value();
      }
      bench::require_fixture(stored, "the meetings' notes and segments");
      w->meeting_ids.push_back(id);
      if (matches) w->matching_ids.push_back(id);
    }
    const bool rule = conn.execute("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, "
                                   "conditions_json) VALUES (?1, '取引先へ送る', '', 1, 'webhook', ?2, ?3)",
                                   std::string(kRuleId),
                                   nlohmann::json{{"url", w->url}, {"secret", kSecret}}.dump(),
                                   std::string(R"({"conditions":[{"field":"title_contains","value":"A社"}]})"))
                          .has_value();
    bench::require_fixture(rule && tx->commit().has_value(), "the rule");
    return w;
  }();
  return *made;
}

std::map<std::string, std::vector<double>> g_seconds;

void clear_run_log() {
  auto conn = quil::app::open_store(world().dir);
  bench::require_fixture(conn && conn->execute("DELETE FROM automation_run_log").has_value(), "an empty run log");
}

void one_run(benchmark::State& state, const char* name, const std::function<void()>& work) {
  for (auto _ : state) {
    clear_run_log();
    const auto started = std::chrono::steady_clock::now();
    work();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    g_seconds[name].push_back(secs);
    state.SetIterationTime(secs);
  }
}

void BM_PlainWork(benchmark::State& state) {
  World& w = world();
  std::vector<automation::MeetingBundle> bundles;
  {
    auto conn = quil::app::open_store(w.dir);
    bench::require_fixture(conn.has_value(), "the store");
    for (const std::string& id : w.matching_ids) {
      auto bundle = automation::load_meeting_bundle(*conn, id);
      bench::require_fixture(bundle.has_value(), "a matching meeting's snapshot");
      bundles.push_back(std::move(*bundle));
    }
  }
  one_run(state, "plain work", [&] {
    auto conn = quil::app::open_store(w.dir);
    std::vector<automation::RunLogRow> rows;
    for (const automation::MeetingBundle& b : bundles) {
      auto payload = automation::build_payload(b.meeting, b.notes, b.segments, b.participants, b.tags);
      if (!automation::send_webhook(w.url, kSecret, payload)) state.SkipWithError("a webhook failed");
      rows.push_back({kRuleId, b.meeting.id, "ok"});
    }
    automation::record_runs(*conn, rows);
  });
}
BENCHMARK(BM_PlainWork)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_RetroactiveRun(benchmark::State& state) {
  World& w = world();
  const automation::RunEnvironment env{automation::store_opener_for(w.dir), nullptr};
  one_run(state, "retroactive run", [&] {
    const auto summary = automation::run_automation_retroactive(env, kRuleId, w.meeting_ids);
    if (summary.applied != w.matching_ids.size()) state.SkipWithError("not every matching meeting was carried out");
  });
}
BENCHMARK(BM_RetroactiveRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::logger("quil::automation::actions")->set_level(spdlog::level::err);
  const int status = quil::bench::run_with_ratios(argc, argv, "BM_PlainWork");
  const double plain = median(g_seconds["plain work"]);
  const double run = median(g_seconds["retroactive run"]);
  if (plain <= 0 || run <= 0) return status;
  const double ratio = run / plain;
  std::printf("\n%d meetings, %zu webhooks: the run %.3f s, the plain work %.3f s, x%.2f (goal <= %.1fx)\n", kMeetings,
              world().matching_ids.size(), run, plain, ratio, kGoal);
  if (ratio > kGoal) {
    std::fprintf(stderr, "FAILED: the retroactive run took x%.2f the plain work (goal <= %.1fx)\n", ratio, kGoal);
    return 1;
  }
  return status;
}
