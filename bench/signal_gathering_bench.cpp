// A page command while titles' signals are being gathered: `get_meetings`
// through the bridge of `quil --headless` while three gatherings wait on
// sources that take connections and never answer, against the same call
// with nothing else running. Goal: under 50 ms a call while gatherings run
// (the gatherings wait on their own lane; a page command never queues
// behind them).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.hpp"
#include "support/headless_app.hpp"
#include "support/silent_service.hpp"
#include "util/log.hpp"

namespace {

std::optional<quil::testing::SilentService> g_silent;
std::unique_ptr<quil::testing::HeadlessApp> g_app;
std::string g_url;
std::vector<std::thread> g_gatherings;

std::vector<std::string> gathering_environment(const std::filesystem::path& home) {
  const std::string silent = g_silent->url();
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + home.string(),
                                  "YOUTUBE_API_KEY=bench-key", "QUIL_NITTER_MIRRORS=" + silent + "/nit"};
  for (const char* service : {"ANILIST", "JIKAN", "GOOGLE_NEWS", "ANN", "ANIMESUKI", "MAL", "SHOP", "REDDIT", "REDDIT_OAUTH",
                              "YOUTUBE", "TIKTOK", "WEB_SEARCH", "BLUESKY", "MASTODON", "THREADS", "TUMBLR", "FXTWITTER"}) {
    env.push_back(std::string("QUIL_") + service + "_BASE_URL=" + silent);
  }
  return env;
}

void page_command(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = quil::testing::invoke_bridge(g_url, "get_meetings", {});
    if (!reply || !reply->value("ok", false)) {
      state.SkipWithError("get_meetings failed");
      return;
    }
  }
}

void BM_PageCommandIdle(benchmark::State& state) { page_command(state); }
BENCHMARK(BM_PageCommandIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

void BM_PageCommandWhileGathering(benchmark::State& state) {
  if (g_gatherings.empty()) {
    for (const char* title : {"Frieren", "Dungeon Meshi", "Oshi no Ko"}) {
      g_gatherings.emplace_back([title] { (void)quil::testing::invoke_bridge(g_url, "signals_for_title", {{"title", title}}); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every source's request sent
  }
  page_command(state);
}
BENCHMARK(BM_PageCommandWhileGathering)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(pattern.data());
  g_silent.emplace();
  auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, gathering_environment(home));
  quil::bench::require_fixture(app.has_value(), "quil --headless started");
  g_app = std::move(*app);
  auto url = g_app->wait_for_url(std::chrono::seconds(30));
  quil::bench::require_fixture(url.has_value(), "the bridge's address");
  g_url = *url;
  const int rc = quil::bench::run_with_ratios(argc, argv, "BM_PageCommandIdle");
  g_app->stop(SIGTERM);
  for (std::thread& t : g_gatherings) t.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
