// The real program end to end, through its bridge, every source a loopback
// fake: a watch added, a crawl run now, the triaged signals listed; then
// the hourly crawl (its hour shortened), crawls asked for by the page and
// page commands all at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "support/identity_fake.hpp"
#include "support/signal_source_fakes.hpp"
#include "support/temp_dir.hpp"

namespace quil::sentinel {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::HeadlessApp;
using quil::testing::invoke_bridge;
using namespace std::chrono_literals;

std::string prog_log(const std::filesystem::path& home) {
  std::ifstream in(home / "data" / "com.quil.desktop" / "logs" / "Quil.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The news search: three English items, nothing in other languages.
FakeResponse news_answer(const quil::testing::FakeRequest& r) {
  if (r.param("hl") != "en") return FakeResponse{.body = "<rss></rss>", .content_type = "application/rss+xml", .delay = 100ms};
  return FakeResponse{.body = "<rss><item><title>Frieren Official Trailer for season 2</title><link>https://news.example/1</link></item>"
                              "<item><title>Frieren cosplay at the con</title><link>https://news.example/2</link></item>"
                              "<item><title>Frieren episode thoughts</title><link>https://news.example/3</link></item></rss>",
                      .content_type = "application/rss+xml",
                      .delay = 100ms};
}

// Holds the news search's answers while closed; opens when it goes, so no
// request of the program is left waiting on it.
struct NewsGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;
  std::atomic<int> held{0};
  void set(bool to) {
    {
      std::lock_guard lock(mutex);
      open = to;
    }
    opened.notify_all();
  }
  FakeResponse answer(const quil::testing::FakeRequest& r) {
    std::unique_lock lock(mutex);
    if (!open) {
      ++held;
      opened.wait(lock, [&] { return open; });
    }
    return news_answer(r);
  }
};

// Over the fakes of every source of the vertical: the news answers a little
// slowly, so crawls overlap, and in English only; one followed community
// on the Reddit API is large enough for the start-up bootstrap; its
// archive holds one older post.
void serve_sentinel_sources(FakeHttpServer& fake, FakeHttpServer& oauth) {
  quil::testing::serve_every_source(fake);
  quil::testing::serve_every_social_source(fake, oauth, fake.url());
  fake.on("GET", "/gnews/rss/search", news_answer);
  oauth.on("GET", "/r/Frieren/about.json", FakeResponse{.body = R"({"data":{"subscribers":900}})"});
  for (const char* sort : {"top", "controversial", "new", "hot", "rising"}) {
    oauth.on("GET", fmt::format("/r/Frieren/{}.json", sort),
             FakeResponse{.body = R"({"data":{"children":[{"kind":"t3","data":{"subreddit":"Frieren","title":"Frieren trailer reaction",)"
                                  R"("selftext":"","permalink":"/r/Frieren/comments/p1/x/","score":5}}],"after":null}})",
                          .delay = 20ms});
  }
  fake.on("GET", "/rd/r/Frieren/comments/p1/x.json",
          FakeResponse{.body = R"([{"kind":"Listing","data":{"children":[{"kind":"t3","data":{"title":"Frieren trailer reaction",)"
                               R"("subreddit":"Frieren","name":"t3_p1"}}]}},{"kind":"Listing","data":{"children":[]}}])"});
  fake.on("GET", "/pp/reddit/search/submission/", [](const quil::testing::FakeRequest& r) {
    if (r.param("before")) return FakeResponse{.body = R"({"data":[]})"};
    return FakeResponse{.body = R"({"data":[{"id":"o1","title":"An old Frieren post","permalink":"/r/Frieren/comments/o1/y/","created_utc":1600000000}]})"};
  });
}

TEST(SentinelInTheProgram, AWatchRunNowAndTriagedSignalsWhileTheHourlyCrawlRuns) {
  auto news = std::make_shared<NewsGate>();
  // Each crawl's gathering keeps a connection to every source open.
  FakeHttpServer fake(160);
  FakeHttpServer oauth(32);
  serve_sentinel_sources(fake, oauth);
  fake.on("GET", "/gnews/rss/search", [news](const quil::testing::FakeRequest& r) { return news->answer(r); });
  // Opened before the fakes go, whatever ends the test.
  std::unique_ptr<NewsGate, void (*)(NewsGate*)> open_news_at_end(news.get(), [](NewsGate* gate) { gate->set(true); });
  quil::testing::TempDir home;
  std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                  "XDG_RUNTIME_DIR=" + home.path().string(), "ANTHROPIC_API_KEY=test-key",
                                  "QUIL_ANTHROPIC_BASE_URL=http://127.0.0.1:9", "QUIL_SENTINEL_LOCAL_CRAWL=yes",
                                  "QUIL_SENTINEL_CRAWL_PERIOD_MS=700"};
  for (std::string& e : quil::testing::every_source_env(fake, oauth)) env.push_back(std::move(e));
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(60s);
  ASSERT_TRUE(url) << (*app)->output();
  auto call = [&](const std::string& cmd, const nlohmann::json& args) {
    auto reply = invoke_bridge(*url, cmd, args);
    EXPECT_TRUE(reply) << cmd << ": " << (reply ? "" : reply.error());
    if (!reply) return nlohmann::json();
    EXPECT_EQ(reply->value("ok", false), true) << cmd << ": " << reply->dump();
    return (*reply)["value"];
  };

  const nlohmann::json watch = call("sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "Sousou no Frieren"}});
  ASSERT_EQ(watch["watch_type"], "topic");
  ASSERT_EQ(watch["user_id"], "local");
  auto unknown = invoke_bridge(*url, "sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime"}, {"topic", "x"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->value("error", ""), "unknown vertical: anime");
  // The bootstrap registered r/Frieren and filled it from the archive.
  ASSERT_TRUE(quil::testing::eventually(
      [&] {
        const nlohmann::json watches = call("sentinel_list_watches", {{"userId", "local"}});
        return std::any_of(watches.begin(), watches.end(), [](const nlohmann::json& w) { return w["watch_type"] == "subreddit"; });
      },
      20s))
      << prog_log(home.path());

  const nlohmann::json added = call("sentinel_run_now", {{"userId", "local"}});
  ASSERT_TRUE(added.is_number());
  const nlohmann::json triaged = call("sentinel_classified_signals", {{"userId", "local"}, {"lookbackHours", 24}});
  auto titled = [&](const char* list, const char* title) {
    for (const auto& e : triaged[list]) {
      if (e["title"] == title) return e;
    }
    return nlohmann::json();
  };
  const nlohmann::json trailer = titled("critical", "Frieren Official Trailer for season 2");
  ASSERT_FALSE(trailer.is_null()) << triaged.dump(1);
  EXPECT_EQ(trailer["reason"], "公式トレーラーまたはアナウンスと判定。\"news-en\" は影響の大きいシグナルです。");
  EXPECT_EQ(trailer["suggested_action"], "公式アナウンスを確認。SNS・ニュースレターでの拡散タイミングを検討してください。");
  EXPECT_FALSE(titled("normal", "Frieren cosplay at the con").is_null()) << triaged.dump(1);
  EXPECT_FALSE(titled("normal", "An old Frieren post").is_null()) << triaged.dump(1);
  EXPECT_EQ(call("sentinel_recent_signals", {{"userId", "local"}, {"limit", 2}}).size(), 2u);
  // The watch was gathered by the vertical over its sources, not only the catalogues.
  std::set<std::string> kinds;
  for (const auto& s : call("sentinel_recent_signals", {{"userId", "local"}, {"limit", 500}})) {
    kinds.insert(s["signal_kind"].get<std::string>());
  }
  for (const char* kind : {"anilist", "mal", "news-en", "ann", "amiami", "youtube", "bluesky", "tumblr", "twitter"}) {
    EXPECT_TRUE(kinds.contains(kind)) << kind << " in " << nlohmann::json(kinds).dump();
  }

  // The hourly crawl (every 0.7 s here), two crawls asked for by the page
  // and page commands at once: no crawl fails on a busy store, and the page
  // commands are answered while the crawls are still running (held at the
  // news source until the answers are in), not after them.
  std::atomic<bool> busy_error{false};
  std::atomic<int> crawls_ended{0};
  news->set(false);
  std::vector<std::thread> crawls;
  for (int i = 0; i < 2; ++i) {
    crawls.emplace_back([&] {
      for (int round = 0; round < 2; ++round) {
        auto reply = invoke_bridge(*url, "sentinel_run_now", {{"userId", "local"}});
        if (!reply || !reply->value("ok", false)) busy_error = true;
        ++crawls_ended;
      }
    });
  }
  const bool crawling = quil::testing::eventually([&] { return news->held >= 2; }, 30s);
  EXPECT_TRUE(crawling) << "the crawls reach the news source";
  int answered = 0;
  for (int i = 0; crawling && i < 20; ++i) {
    auto reply = invoke_bridge(*url, "sentinel_list_watches", {{"userId", "local"}});
    if (reply && reply->value("ok", false)) ++answered;
  }
  const int ended_while_answering = crawls_ended;
  news->set(true);
  for (auto& t : crawls) t.join();
  EXPECT_EQ(answered, crawling ? 20 : 0);
  EXPECT_EQ(ended_while_answering, 0) << "every answer came while the crawls were still held";
  EXPECT_FALSE(busy_error.load());

  ASSERT_TRUE(quil::testing::eventually([&] { return prog_log(home.path()).find("sentinel: scan inserted") != std::string::npos; }, 10s))
      << prog_log(home.path());
  EXPECT_EQ(prog_log(home.path()).find("sentinel: scan failed"), std::string::npos);
  EXPECT_NE(prog_log(home.path()).find("[animeip] crawl cycle ok"), std::string::npos);
  (*app)->stop(SIGTERM);
}

// A user who signs in keeps the Sentinel they had: the watch made before
// sign-in and the one made after are both listed, both filled by the hourly
// crawl alone (no crawl asked for), and the triaged view counts both.
TEST(SentinelInTheProgram, ASignedInUsersWatchesBeforeAndAfterSignInAreCrawledHourly) {
  FakeHttpServer fake(160);
  FakeHttpServer oauth(32);
  serve_sentinel_sources(fake, oauth);
  quil::testing::IdentityFake identity(auth::system_seconds, 3600);
  identity.add_user("ayaka@example.com", "pw-1");
  quil::testing::TempDir home;
  std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                  "XDG_RUNTIME_DIR=" + home.path().string(), "ANTHROPIC_API_KEY=test-key",
                                  "QUIL_ANTHROPIC_BASE_URL=http://127.0.0.1:9", "QUIL_SENTINEL_LOCAL_CRAWL=yes",
                                  "QUIL_SENTINEL_CRAWL_PERIOD_MS=700", "QUIL_SUPABASE_BASE_URL=" + identity.url(),
                                  "SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey)};
  for (std::string& e : quil::testing::every_source_env(fake, oauth)) env.push_back(std::move(e));
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(60s);
  ASSERT_TRUE(url) << (*app)->output();
  auto call = [&](const std::string& cmd, const nlohmann::json& args) {
    auto reply = invoke_bridge(*url, cmd, args);
    EXPECT_TRUE(reply) << cmd << ": " << (reply ? "" : reply.error());
    if (!reply) return nlohmann::json();
    EXPECT_EQ(reply->value("ok", false), true) << cmd << ": " << reply->dump();
    return (*reply)["value"];
  };

  const nlohmann::json before = call("sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "Sousou no Frieren"}});
  ASSERT_EQ(before["user_id"], "local");
  const nlohmann::json session = call("sign_in", {{"email", "ayaka@example.com"}, {"password", "pw-1"}});
  ASSERT_TRUE(session.is_object()) << session.dump();
  const nlohmann::json after = call("sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "Frieren season 2"}});
  ASSERT_NE(after["user_id"], "local");

  std::set<int64_t> listed;
  for (const auto& w : call("sentinel_list_watches", {{"userId", "local"}})) listed.insert(w["id"].get<int64_t>());
  EXPECT_TRUE(listed.contains(before["id"].get<int64_t>()) && listed.contains(after["id"].get<int64_t>()));

  // Only the hourly crawl (every 0.7 s here) runs; it fills both watches.
  std::map<int64_t, int64_t> watch_of_signal;
  auto filled = [&] {
    watch_of_signal.clear();
    std::set<int64_t> watches;
    for (const auto& s : call("sentinel_recent_signals", {{"userId", "local"}, {"limit", 500}})) {
      if (s["watch_id"].is_null()) continue;
      watch_of_signal[s["id"].get<int64_t>()] = s["watch_id"].get<int64_t>();
      watches.insert(s["watch_id"].get<int64_t>());
    }
    return watches.contains(before["id"].get<int64_t>()) && watches.contains(after["id"].get<int64_t>());
  };
  ASSERT_TRUE(quil::testing::eventually(filled, 30s)) << prog_log(home.path());

  std::map<int64_t, int> triaged_per_watch;
  const nlohmann::json triaged = call("sentinel_classified_signals", {{"userId", "local"}, {"lookbackHours", 24}});
  for (const char* list : {"critical", "normal", "archive"}) {
    for (const auto& e : triaged[list]) {
      auto found = watch_of_signal.find(e["signal_id"].get<int64_t>());
      if (found != watch_of_signal.end()) ++triaged_per_watch[found->second];
    }
  }
  EXPECT_GT(triaged_per_watch[before["id"].get<int64_t>()], 0) << triaged.dump(1);
  EXPECT_GT(triaged_per_watch[after["id"].get<int64_t>()], 0) << triaged.dump(1);
  EXPECT_EQ(prog_log(home.path()).find("sentinel: scan failed"), std::string::npos);
  (*app)->stop(SIGTERM);
}

}  // namespace
}  // namespace quil::sentinel
