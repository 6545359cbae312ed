// The real program while page calls wait on outside services that hold
// every request: twice as many calls of each slow kind as the machine has
// cores (cover look-ups, a card's post to Slack, runs over past meetings,
// the historical crawl), and the cheap calls of any page are answered
// while all of them are still held.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/bridge_events.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/gate.hpp"
#include "support/headless_app.hpp"
#include "support/meeting_rows.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = quil::testing;

// One outside service per route, each holding its requests behind a gate of
// its own until the test opens it; it counts what arrived and what it
// answered.
class SlowCallServices {
 public:
  SlowCallServices() : server_(256) {}
  ~SlowCallServices() {
    for (auto& [path, route] : routes_) route->gate.open();
  }

  void hold(const std::string& method, const std::string& path, t::FakeResponse answer) {
    auto route = std::make_shared<Route>();
    route->answer = std::move(answer);
    routes_[path] = route;
    server_.on(method, path, [route](const t::FakeRequest&) {
      ++route->arrived;
      route->gate.pass();
      ++route->answered;
      return route->answer;
    });
  }
  int arrived(const std::string& path) { return routes_.at(path)->arrived; }
  int answered(const std::string& path) { return routes_.at(path)->answered; }
  void release(const std::string& path) { routes_.at(path)->gate.open(); }
  void release_all() {
    for (auto& [path, route] : routes_) route->gate.open();
  }
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }

 private:
  struct Route {
    t::Gate gate;
    std::atomic<int> arrived{0};
    std::atomic<int> answered{0};
    t::FakeResponse answer;
  };
  t::FakeHttpServer server_;
  std::map<std::string, std::shared_ptr<Route>> routes_;
};

unsigned slow_calls_per_kind() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

// Ready meetings with notes, one per slow call, so no call is refused as a
// post already made for the same meeting.
void slow_seed_meetings(const std::filesystem::path& data_dir, unsigned count, const std::string& hook_url) {
  std::filesystem::create_directories(data_dir);
  auto conn = app::open_store(data_dir);
  ASSERT_TRUE(conn) << conn.error().message();
  for (unsigned i = 0; i < count; ++i) {
    const std::string id = fmt::format("m-{}", i);
    t::insert_meeting_row(*conn, {.id = id, .title = fmt::format("週次定例 {}", i)});
    ASSERT_TRUE(conn->execute(
        "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, open_topics, "
        "entities, raw_json) VALUES (?1, ?2, 'test', '予算の配分を決めた', '[]', '[]', '[]', '[]', '[]', '{\"summary\":\"予算の配分を決めた\"}')",
        id + "-notes", id));
  }
  const std::string config = json{{"url", hook_url}, {"secret", "whsec-slow"}}.dump();
  ASSERT_TRUE(conn->execute("INSERT INTO automation_rules (id, name, prompt, enabled, action_type, action_config, "
                            "conditions_json, actions_json) VALUES ('hook', '通知', '', 1, 'webhook', ?1, '', '')",
                            config));
}

struct SlowKind {
  const char* name;
  const char* held_path;  // where its requests wait
  std::function<json(unsigned)> call;  // {cmd, args} of the i-th call
  bool answers_at_once;  // the call answers before its requests end
};

class SlowCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.hold("GET", "/anime", t::FakeResponse{.body = R"({"data":[]})"});
    services_.hold("POST", "/services/T0001/B0001/slowhook", t::FakeResponse{.body = "ok", .content_type = "text/plain"});
    services_.hold("POST", "/hook", t::FakeResponse{.body = "ok", .content_type = "text/plain"});
    services_.hold("GET", "/search.json", t::FakeResponse{.body = R"({"data":{"children":[],"after":null}})"});
    data_dir_ = home_.path() / "data" / "com.quil.desktop";
    slow_seed_meetings(data_dir_, slow_calls_per_kind(), services_.url() + "/hook");
    const std::string base = services_.url();
    std::vector<std::string> env = {
        "HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "XDG_RUNTIME_DIR=" + home_.path().string(),
        "QUIL_OUTBOUND_ALLOW_HOSTS=127.0.0.1:" + std::to_string(services_.port()),
        "SLACK_WEBHOOK_URL=" + base + "/services/T0001/B0001/slowhook"};
    // Every source the look-ups and the crawl ask goes to the loopback
    // services: the held routes wait, the others answer 404 at once.
    for (const char* name : {"QUIL_JIKAN_BASE_URL", "QUIL_ANILIST_BASE_URL", "QUIL_REDDIT_BASE_URL",
                             "QUIL_REDDIT_OAUTH_BASE_URL", "QUIL_PULLPUSH_BASE_URL", "QUIL_YOUTUBE_BASE_URL",
                             "QUIL_TIKTOK_BASE_URL", "QUIL_INSTAGRAM_BASE_URL", "QUIL_MAL_BASE_URL",
                             "QUIL_NITTER_MIRRORS"}) {
      env.push_back(std::string(name) + "=" + base);
    }
    auto app = t::HeadlessApp::start(t::quil_binary(), {"--headless"}, env);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    auto url = app_->wait_for_url(60s);
    ASSERT_TRUE(url) << app_->output();
    url_ = *url;
  }
  void TearDown() override {
    services_.release_all();
    if (app_) app_->stop(SIGTERM);
  }

  // Sends the i-th call of kind from a thread of its own; its reply later.
  std::future<std::expected<json, std::string>> send(const SlowKind& kind, unsigned i) {
    const json call = kind.call(i);
    return std::async(std::launch::async, [url = url_, call] {
      return t::invoke_bridge(url, call["cmd"].get<std::string>(), call["args"]);
    });
  }

  t::TempDir home_;
  std::filesystem::path data_dir_;
  SlowCallServices services_;
  std::unique_ptr<t::HeadlessApp> app_;
  std::string url_;
};

TEST_F(SlowCalls, CheapCallsAreAnsweredWhileEverySlowCallOfEachKindIsHeld) {
  const SlowKind kinds[] = {
      {"cover look-ups", "/anime",
       [](unsigned i) { return json{{"cmd", "ip_image_lookup"}, {"args", {{"titles", {fmt::format("作品 {}", i)}}}}}; },
       false},
      {"the card's post to Slack", "/services/T0001/B0001/slowhook",
       [](unsigned i) { return json{{"cmd", "workflow_execute_slack_share"}, {"args", {{"meetingId", fmt::format("m-{}", i)}}}}; },
       false},
      {"runs over past meetings", "/hook",
       [](unsigned i) {
         return json{{"cmd", "run_automation_retroactive"},
                     {"args", {{"ruleId", "hook"}, {"meetingIds", {fmt::format("m-{}", i)}}}}};
       },
       true},
  };
  t::BridgeEvents events(url_);
  ASSERT_TRUE(events.subscribed(10s));
  for (const SlowKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::future<std::expected<json, std::string>>> replies;
    for (unsigned i = 0; i < slow_calls_per_kind(); ++i) replies.push_back(send(kind, i));
    ASSERT_TRUE(t::eventually([&] { return services_.arrived(kind.held_path) >= 1; }, 30s)) << app_->output();

    for (const char* cheap : {"is_encryption_enabled", "get_preferences"}) {
      auto reply = t::invoke_bridge(url_, cheap, json::object());
      ASSERT_TRUE(reply) << cheap << ": " << reply.error();
      EXPECT_EQ((*reply)["ok"], true) << cheap << ": " << reply->dump();
    }
    // Answered while not one held request had been let through.
    EXPECT_EQ(services_.answered(kind.held_path), 0);

    if (kind.answers_at_once) {
      // The page has its answer before the run ends: an id to match the end by.
      for (auto& reply : replies) {
        auto got = reply.get();
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ((*got)["ok"], true) << got->dump();
        EXPECT_TRUE((*got)["value"]["runId"].is_string()) << got->dump();
      }
      replies.clear();
    }
    services_.release(kind.held_path);
    for (auto& reply : replies) {
      auto got = reply.get();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ((*got)["ok"], true) << got->dump();
    }
  }
  // Every run over a past meeting told the pages how it ended, each once.
  const auto runs_done = [](const std::vector<t::BridgeEvent>& seen) {
    size_t n = 0;
    for (const auto& e : seen) n += e.name == "automation://retroactive-done";
    return n;
  };
  ASSERT_TRUE(events.wait([&](const auto& seen) { return runs_done(seen) >= slow_calls_per_kind(); }, 60s))
      << app_->output();
  std::map<std::string, int> applied;
  for (const auto& e : events.events()) {
    if (e.name != "automation://retroactive-done") continue;
    ++applied[e.payload["runId"].get<std::string>()];
    EXPECT_EQ(e.payload["summary"]["applied"], 1) << e.payload.dump();
  }
  EXPECT_EQ(applied.size(), slow_calls_per_kind());
}

// A run over many past meetings answers at once, tells after every ten
// meetings how far it is, and ends with one summary of every meeting.
TEST_F(SlowCalls, ARunOverManyMeetingsTellsHowFarItIsAndEndsOnceWithEveryMeeting) {
  services_.release("/hook");
  t::BridgeEvents events(url_);
  ASSERT_TRUE(events.subscribed(10s));
  json ids = json::array();
  for (unsigned i = 0; i < 25; ++i) ids.push_back(fmt::format("m-{}", i % slow_calls_per_kind()));
  auto started = t::invoke_bridge(url_, "run_automation_retroactive", {{"ruleId", "hook"}, {"meetingIds", ids}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ((*started)["ok"], true) << started->dump();
  EXPECT_EQ((*started)["value"]["total"], 25);
  const json run_id = (*started)["value"]["runId"];
  const auto ended = [&](const std::vector<t::BridgeEvent>& seen) {
    for (const auto& e : seen) {
      if (e.name == "automation://retroactive-done" && e.payload["runId"] == run_id) return true;
    }
    return false;
  };
  ASSERT_TRUE(events.wait(ended, 60s)) << app_->output();
  std::vector<json> progress;
  std::vector<json> summaries;
  for (const auto& e : events.events()) {
    if (e.payload.value("runId", json()) != run_id) continue;
    if (e.name == "automation://retroactive-progress") progress.push_back(e.payload["done"]);
    if (e.name == "automation://retroactive-done") summaries.push_back(e.payload["summary"]);
  }
  EXPECT_EQ(progress, (std::vector<json>{10, 20}));
  ASSERT_EQ(summaries.size(), 1u);
  const json& summary = summaries[0];
  ASSERT_EQ(summary["results"].size(), 25u) << summary.dump();
  EXPECT_EQ(summary["results"][24]["meeting_id"], ids[24]);
  EXPECT_EQ(summary["applied"].get<int>() + summary["skipped"].get<int>() + summary["errors"].get<int>(), 25);
  EXPECT_EQ(summary["errors"], 0) << summary.dump();
}

TEST_F(SlowCalls, OneHistoricalCrawlRunsAtATimeAndTheOthersAreRefusedInJapanese) {
  std::vector<std::future<std::expected<json, std::string>>> replies;
  const SlowKind crawl{"historical crawl", "/search.json",
                       [](unsigned) { return json{{"cmd", "crawl_historical_sns"}, {"args", json::object()}}; }, true};
  for (unsigned i = 0; i < slow_calls_per_kind(); ++i) replies.push_back(send(crawl, i));
  size_t started = 0;
  size_t refused = 0;
  for (auto& reply : replies) {
    auto got = reply.get();
    ASSERT_TRUE(got) << got.error();
    if ((*got)["ok"] == true) {
      EXPECT_EQ((*got)["value"]["started"], true) << got->dump();
      ++started;
    } else {
      EXPECT_EQ((*got)["kind"], "busy") << got->dump();
      EXPECT_EQ((*got)["error"], "過去の SNS の取り込みはすでに実行中です。終わるまでお待ちください") << got->dump();
      ++refused;
    }
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(refused, slow_calls_per_kind() - 1);
  // The one crawl is under way and held; a page is still answered.
  ASSERT_TRUE(t::eventually([&] { return services_.arrived("/search.json") >= 1; }, 30s)) << app_->output();
  auto reply = t::invoke_bridge(url_, "is_encryption_enabled", json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ(services_.arrived("/search.json"), 1) << "no second crawl reached the source";
  EXPECT_EQ(services_.answered("/search.json"), 0);
}

}  // namespace
}  // namespace quil::app
