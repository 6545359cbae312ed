// How quickly a cheap page call answers while slow page calls wait on
// outside services that hold every request. `quil --headless` starts on a
// small store (meetings with notes, a webhook rule); a loopback service
// stands in for the cover catalogues, Slack, the webhook receiver, Reddit
// and the hosted backend of share links (the session signed in through the
// bridge), and holds each request until the benchmark ends. First
// is_encryption_enabled and get_preferences are called through the bridge,
// one after the other, with nothing else going on: the baseline. Then twice
// as many calls of each slow kind as the machine has cores are sent (cover
// look-ups, a card's post to Slack, runs over past meetings, the historical
// crawl, share links published and listed), and once every kind has a
// request held, the same cheap calls are timed again. Goal: the cheap calls' p99 within 25 ms while the slow ones
// are held; the ratio to the baseline's p99 says what the held calls add.
// A call that fails, or a fixture that cannot be built, ends the program
// with status 1; so does a missed goal.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "ratio_reporter.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "util/log.hpp"

namespace {

using nlohmann::json;

constexpr double kSlowGoalMs = 25.0;
constexpr int kCheapRounds = 300;  // of each cheap call, per series
// The bridge takes at most 64 connections from one peer: calls that wait
// for their answer stay below that together (four kinds of them, and the
// cheap call). Past the few of one name the lane runs at once, the rest
// wait in line anyway.
constexpr unsigned kWaitingCallsCap = 14;

// Holds every request until released; counts the arrivals per path.
class HeldService {
 public:
  HeldService() : server_(256) {}
  ~HeldService() { release(); }
  void hold(const std::string& method, const std::string& path, quil::testing::FakeResponse answer) {
    auto count = std::make_shared<std::atomic<int>>(0);
    arrived_[method + " " + path] = count;
    server_.on(method, path, [this, count, answer](const quil::testing::FakeRequest&) {
      ++*count;
      std::unique_lock lock(mutex_);
      // Bounded so a benchmark that lost its way still ends.
      cv_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
      return answer;
    });
  }
  // Requests held so far, per "METHOD /path".
  int arrived(const std::string& route) const { return *arrived_.at(route); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }

 private:
  quil::testing::FakeHttpServer server_;
  std::map<std::string, std::shared_ptr<std::atomic<int>>> arrived_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

std::filesystem::path slow_build_home(unsigned meetings, const std::string& hook_url) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  quil::bench::require_fixture(made != nullptr, "temporary home");
  std::filesystem::path home = made;
  auto dir = home / "data" / "com.quil.desktop";
  std::filesystem::create_directories(dir);
  auto conn = quil::app::open_store(dir);
  quil::bench::require_fixture(conn.has_value(), "open the store");
  for (unsigned i = 0; i < meetings; ++i) {
    const std::string id = fmt::format("m-{}", i);
    quil::bench::require_fixture(
        conn->execute("INSERT INTO meetings (id, title, status) VALUES (?1, ?2, 'ready')", id, "週次定例 " + id)
            .has_value(),
        "insert a meeting");
    quil::bench::require_fixture(
        conn->execute("INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, "
                      "open_topics, entities, raw_json) VALUES (?1, ?2, 'bench', '予算の配分を決めた', '[]', '[]', "
                      "'[]', '[]', '[]', '{\"summary\":\"予算の配分を決めた\"}')",
                      id + "-notes", id)
            .has_value(),
        "insert notes");
  }
  const std::string config = json{{"url", hook_url}, {"secret", "whsec-bench"}}.dump();
  quil::bench::require_fixture(
      conn->execute("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, "
                    "conditions_json, actions_json) VALUES ('hook', '通知', '', 1, 'webhook', ?1, '', '')",
                    config)
          .has_value(),
      "insert the webhook rule");
  return home;
}

struct Series {
  std::vector<double> ms;
  double p99() const { return quil::bench::percentile(ms, 0.99); }
  void print(const char* name) const {
    std::printf("  %-24s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu calls)\n", name,
                quil::bench::percentile(ms, 0.5), p99(), quil::bench::percentile(ms, 1.0), ms.size());
  }
};

}  // namespace

int main() {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  const unsigned per_kind = 2 * std::max(1u, std::thread::hardware_concurrency());
  HeldService held;
  held.hold("GET", "/anime", {.body = R"({"data":[]})"});
  held.hold("POST", "/services/T0001/B0001/benchhook", {.body = "ok", .content_type = "text/plain"});
  held.hold("POST", "/hook", {.body = "ok", .content_type = "text/plain"});
  held.hold("GET", "/search.json", {.body = R"({"data":{"children":[],"after":null}})"});
  held.hold("POST", "/rest/v1/shared_notes", {.status = 201, .body = ""});
  held.hold("GET", "/rest/v1/shared_notes", {.body = "[]"});
  const std::filesystem::path home = slow_build_home(per_kind, held.url() + "/hook");
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + home.string(),
                                  "QUIL_OUTBOUND_ALLOW_HOSTS=127.0.0.1:" + std::to_string(held.port()),
                                  "SLACK_WEBHOOK_URL=" + held.url() + "/services/T0001/B0001/benchhook",
                                  "QUIL_SUPABASE_BASE_URL=" + held.url(), "SUPABASE_ANON_KEY=bench-anon-key",
                                  "QUIL_SHARE_BASE_URL=" + held.url()};
  for (const char* name : {"QUIL_JIKAN_BASE_URL", "QUIL_ANILIST_BASE_URL", "QUIL_REDDIT_BASE_URL",
                           "QUIL_REDDIT_OAUTH_BASE_URL", "QUIL_PULLPUSH_BASE_URL", "QUIL_YOUTUBE_BASE_URL",
                           "QUIL_TIKTOK_BASE_URL", "QUIL_INSTAGRAM_BASE_URL", "QUIL_MAL_BASE_URL", "QUIL_NITTER_MIRRORS"}) {
    env.push_back(std::string(name) + "=" + held.url());
  }
  auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  quil::bench::require_fixture(app.has_value(), "start quil --headless");
  auto url = (*app)->wait_for_url(std::chrono::seconds(60));
  if (!url) std::fprintf(stderr, "%s\n", (*app)->output().c_str());
  quil::bench::require_fixture(url.has_value(), "quil --headless printed its bridge URL");

  // Share links need a signed-in session; its token is the hosted
  // backend's to judge, and the held service never does.
  const json session = {{"access_token", "bench-token"}, {"refresh_token", "bench-refresh"}, {"user_id", "u-bench"},
                         {"email", "bench@example.com"}, {"expires_at", 4'102'444'800}};
  auto signed_in = quil::testing::invoke_bridge(*url, "set_session", {{"session", session}});
  quil::bench::require_fixture(signed_in && signed_in->value("ok", false), "sign in through the bridge");

  int failures = 0;
  auto measure = [&] {
    std::map<std::string, Series> series;
    for (int round = 0; round < kCheapRounds && failures == 0; ++round) {
      for (const char* cmd : {"is_encryption_enabled", "get_preferences"}) {
        std::expected<json, std::string> reply;
        const double ms = quil::bench::time_ms([&] { reply = quil::testing::invoke_bridge(*url, cmd, json::object()); });
        if (!reply || !reply->value("ok", false)) {
          std::fprintf(stderr, "FAILED: %s: %s\n", cmd, reply ? reply->dump().c_str() : reply.error().c_str());
          ++failures;
          break;
        }
        series[cmd].ms.push_back(ms);
      }
    }
    return series;
  };
  const auto alone = measure();

  // The slow calls, each from a thread of its own; those answered only when
  // done stay within what the bridge takes from one peer.
  const unsigned waiting_per_kind = std::min(per_kind, kWaitingCallsCap);
  std::vector<std::future<std::expected<json, std::string>>> calls;
  auto send = [&](const std::string& cmd, json args) {
    calls.push_back(std::async(std::launch::async, [u = *url, cmd, args] { return quil::testing::invoke_bridge(u, cmd, args); }));
  };
  for (unsigned i = 0; i < waiting_per_kind; ++i) {
    send("ip_image_lookup", {{"titles", {fmt::format("作品 {}", i)}}});
    send("workflow_execute_slack_share", {{"meetingId", fmt::format("m-{}", i)}});
    send("share_link_publish", {{"meetingId", fmt::format("m-{}", i)}});
    send("share_link_list", {{"meetingId", fmt::format("m-{}", i)}});
  }
  for (unsigned i = 0; i < per_kind; ++i) {
    send("run_automation_retroactive", {{"ruleId", "hook"}, {"meetingIds", {fmt::format("m-{}", i)}}});
    send("crawl_historical_sns", json::object());
  }
  const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const char* const routes[] = {"GET /anime",       "POST /services/T0001/B0001/benchhook", "POST /hook",
                                "GET /search.json", "POST /rest/v1/shared_notes",          "GET /rest/v1/shared_notes"};
  auto every_kind_held = [&] {
    return std::ranges::all_of(routes, [&](const char* route) { return held.arrived(route) > 0; });
  };
  while (!every_kind_held() && std::chrono::steady_clock::now() < held_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!every_kind_held()) {
    for (const char* route : routes) std::fprintf(stderr, "  held %-40s %d\n", route, held.arrived(route));
    // A kind never held most likely failed at once: what it said.
    std::set<std::string> told;
    for (auto& call : calls) {
      if (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      const auto reply = call.get();
      if (reply && reply->value("ok", false)) continue;
      const std::string text = reply ? reply->dump() : reply.error();
      if (told.insert(text).second) std::fprintf(stderr, "  failed before being held: %s\n", text.c_str());
    }
  }
  quil::bench::require_fixture(every_kind_held(), "a request of every slow kind is held");
  const auto busy = measure();
  const bool still_held = every_kind_held();

  held.release();
  for (auto& call : calls) call.wait();
  (*app)->stop(SIGTERM);

  std::printf("\nCheap calls beside %u slow calls of each kind (%u of those answered only when done), held by the "
              "services (goal: p99 within %.0f ms):\n",
              per_kind, waiting_per_kind, kSlowGoalMs);
  bool goal_met = failures == 0;
  for (const auto& [name, s] : busy) {
    s.print(name.c_str());
    const auto it = alone.find(name);
    if (it != alone.end() && !it->second.ms.empty()) {
      std::printf("  %-24s held/alone: p99 x%.2f (alone p99 %.2f ms)\n", name.c_str(), s.p99() / it->second.p99(),
                  it->second.p99());
    }
    if (s.p99() > kSlowGoalMs) goal_met = false;
  }
  std::printf("  the slow calls were held throughout: %s\n", still_held ? "yes" : "no");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (!goal_met) std::printf("FAILED: goal missed\n");
  return goal_met ? 0 : 1;
}
