// A page command while the Sentinel crawls: `sentinel_list_watches` through
// the bridge of `quil --headless`, every source a loopback fake (the news
// answering in 100 ms, so crawls overlap), while the hourly crawl (every
// 0.7 s here) and two crawls the page asked for run, against the same call
// with no crawl asked for. Each figure is the median of 30 answers.
// Goal: the median while crawling under 50 ms; fails when missed.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "support/signal_source_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

constexpr int kAnswers = 30;
constexpr auto kGoal = 50ms;

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("FAILED: fixture: %s\n", what);
  std::exit(1);
}

std::chrono::microseconds median_answer(const std::string& url) {
  std::vector<std::chrono::microseconds> answers;
  for (int i = 0; i < kAnswers; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = quil::testing::invoke_bridge(url, "sentinel_list_watches", {{"userId", "local"}});
    answers.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    require(reply && reply->value("ok", false), "sentinel_list_watches answered");
    std::this_thread::sleep_for(30ms);
  }
  std::sort(answers.begin(), answers.end());
  return answers[answers.size() / 2];
}

}  // namespace

int main() {
  FakeHttpServer fake(160);
  FakeHttpServer oauth(32);
  quil::testing::serve_every_source(fake);
  quil::testing::serve_every_social_source(fake, oauth, fake.url());
  fake.on("GET", "/gnews/rss/search",
          FakeResponse{.body = "<rss><item><title>Frieren Official Trailer for season 2</title>"
                               "<link>https://news.example/1</link></item></rss>",
                       .content_type = "application/rss+xml",
                       .delay = 100ms});
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-sentinel-bench-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "a home folder");
  const std::filesystem::path home = pattern;
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + home.string(),
                                  "ANTHROPIC_API_KEY=bench-key", "QUIL_ANTHROPIC_BASE_URL=http://127.0.0.1:9",
                                  "QUIL_SENTINEL_LOCAL_CRAWL=yes", "QUIL_SENTINEL_CRAWL_PERIOD_MS=700"};
  for (std::string& e : quil::testing::every_source_env(fake, oauth)) env.push_back(std::move(e));
  auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  require(app.has_value(), "quil --headless started");
  auto url = (*app)->wait_for_url(60s);
  require(url.has_value(), "the bridge's address");
  auto watch = quil::testing::invoke_bridge(*url, "sentinel_add_watch",
                                            {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "Sousou no Frieren"}});
  require(watch && watch->value("ok", false), "a watch");
  auto first = quil::testing::invoke_bridge(*url, "sentinel_run_now", {{"userId", "local"}});
  require(first && first->value("ok", false), "a first crawl");

  const auto idle = median_answer(*url);
  std::atomic<bool> measuring{true};
  std::vector<std::thread> crawls;
  for (int i = 0; i < 2; ++i) {
    crawls.emplace_back([&] {
      while (measuring) (void)quil::testing::invoke_bridge(*url, "sentinel_run_now", {{"userId", "local"}});
    });
  }
  const auto crawling = median_answer(*url);
  measuring = false;
  for (auto& t : crawls) t.join();
  (*app)->stop(SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);

  std::printf("sentinel_list_watches, median of %d answers:\n", kAnswers);
  std::printf("  no crawl asked for (baseline)       %7.1f ms\n", idle.count() / 1000.0);
  std::printf("  two crawls and the hourly one       %7.1f ms  (%.2fx)\n", crawling.count() / 1000.0,
              static_cast<double>(crawling.count()) / static_cast<double>(std::max<int64_t>(idle.count(), 1)));
  const bool met = crawling < kGoal;
  std::printf("goal: under %lld ms while crawling: %s\n", static_cast<long long>(kGoal.count()), met ? "met" : "MISSED");
  return met ? 0 : 1;
}
