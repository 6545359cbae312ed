// The real program asks each signal source through its bridge, every
// service being a loopback fake named by its QUIL_<SERVICE>_BASE_URL.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "support/signal_source_fakes.hpp"
#include "support/temp_dir.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using quil::testing::HeadlessApp;
using quil::testing::serve_every_social_source;
using quil::testing::serve_every_source;

TEST(SignalSourcesInTheProgram, EachSourceAnswersItsSignals) {
  FakeHttpServer fake;
  serve_every_source(fake);
  quil::testing::TempDir home;
  const std::string base = fake.url();
  auto app = HeadlessApp::start(
      quil::testing::quil_binary(), {"--headless"},
      {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
       "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_RUNTIME_DIR=" + home.path().string(),
       "QUIL_ANILIST_BASE_URL=" + base + "/anilist", "QUIL_ANILIST_TOKEN=program-token",
       "QUIL_JIKAN_BASE_URL=" + base + "/v4", "QUIL_GOOGLE_NEWS_BASE_URL=" + base + "/gnews",
       "QUIL_ANN_BASE_URL=" + base + "/ann", "QUIL_ANIMESUKI_BASE_URL=" + base + "/suki",
       "QUIL_MAL_BASE_URL=" + base + "/mal", "QUIL_SHOP_BASE_URL=" + base + "/shop"});
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(60));
  ASSERT_TRUE(url) << (*app)->output();

  struct SourceCase {
    const char* source;
    std::string url;  // of the first signal
    const char* value_member;
    const char* value_text;
  };
  const SourceCase cases[] = {
      {"anilist", "https://anilist.co/anime/154587", "title_english", "Frieren"},
      {"mal", "https://myanimelist.net/anime/52991", "title", "Sousou no Frieren"},
      {"news-en", "https://news.example/1", "title", "Frieren season 2"},
      {"ann", base + "/ann/news/2024/frieren", "title", "Frieren news"},
      {"animesuki", base + "/suki/showthread.php?t=9", "title", "Frieren thread"},
      {"amiami", base + "/shop/eng/detail/?gcode=FIG-1", "title", "Frieren figure"},
      {"mal-forum-post", base + "/mal/forum/?topicid=700#msg9001", "body", "Loved it"},
  };
  for (const auto& c : cases) {
    auto reply = quil::testing::invoke_bridge(*url, "signals_search_source", {{"source", c.source}, {"topic", "Frieren"}});
    ASSERT_TRUE(reply) << c.source << ": " << reply.error();
    ASSERT_EQ(reply->value("ok", false), true) << c.source << ": " << reply->dump();
    const nlohmann::json& signals = (*reply)["value"];
    ASSERT_EQ(signals.size(), 1u) << c.source << ": " << reply->dump();
    const nlohmann::json& s = signals[0];
    EXPECT_EQ(s["source"], c.source);
    EXPECT_EQ(s["topic"], "Frieren");
    EXPECT_EQ(s["url"], c.url) << c.source;
    EXPECT_TRUE(s["language"].is_null());
    EXPECT_EQ(s["value"][c.value_member], c.value_text) << c.source;
    EXPECT_TRUE(s["timestamp_iso"].get<std::string>().ends_with("+00:00"));
  }
  bool bearer = false;
  for (const FakeRequest& r : fake.requests()) bearer = bearer || (r.path == "/anilist" && r.header("Authorization") == "Bearer program-token");
  EXPECT_TRUE(bearer);

  auto unknown = quil::testing::invoke_bridge(*url, "signals_search_source", {{"source", "myspace"}, {"topic", "x"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->value("ok", true), false);
  EXPECT_EQ(unknown->value("kind", ""), "invalid_input");
  EXPECT_EQ(unknown->value("error", ""), "unknown signal source: myspace");

  fake.on("GET", "/v4/anime", FakeResponse{.status = 429});
  auto limited = quil::testing::invoke_bridge(*url, "signals_search_source", {{"source", "mal"}, {"topic", "x"}});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->value("kind", ""), "rate_limited");
  EXPECT_EQ(limited->value("error", ""), "jikan search HTTP 429 Too Many Requests");
  (*app)->stop(SIGTERM);
}


TEST(SignalSourcesInTheProgram, EachSocialSourceAnswersItsSignals) {
  FakeHttpServer fake;
  FakeHttpServer oauth;
  quil::testing::TempDir home;
  const std::string base = fake.url();
  serve_every_social_source(fake, oauth, base);
  auto app = HeadlessApp::start(
      quil::testing::quil_binary(), {"--headless"},
      {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
       "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_RUNTIME_DIR=" + home.path().string(),
       "QUIL_REDDIT_BASE_URL=" + base + "/rd", "QUIL_REDDIT_OAUTH_BASE_URL=" + oauth.url(),
       "REDDIT_CLIENT_ID=program-app", "REDDIT_CLIENT_SECRET=program-secret",
       "QUIL_PULLPUSH_BASE_URL=" + base + "/pp", "QUIL_YOUTUBE_BASE_URL=" + base + "/yt", "YOUTUBE_API_KEY=program-key",
       "QUIL_TIKTOK_BASE_URL=" + base + "/tt", "QUIL_WEB_SEARCH_BASE_URL=" + base + "/ddg",
       "QUIL_INSTAGRAM_BASE_URL=" + base + "/ig", "QUIL_BLUESKY_BASE_URL=" + base + "/bsky",
       "QUIL_MASTODON_BASE_URL=" + base + "/masto", "QUIL_THREADS_BASE_URL=" + base + "/th",
       "QUIL_TUMBLR_BASE_URL=" + base + "/tum", "QUIL_FXTWITTER_BASE_URL=" + base + "/fx",
       "QUIL_NITTER_MIRRORS=" + base + "/nit", "QUIL_OUTBOUND_ALLOW_HOSTS=" + fmt::format("127.0.0.1:{}", fake.port())});
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(60));
  ASSERT_TRUE(url) << (*app)->output();

  struct SocialCase {
    const char* source;
    nlohmann::json extra;  // the source's own arguments
    std::vector<std::string> signal_sources;
    std::string url;  // of the first signal
    const char* value_member;
    const char* value_text;
  };
  const std::string reddit_post = base + "/rd/r/anime/comments/p1/frieren/";
  const SocialCase cases[] = {
      {"reddit", {}, {"reddit"}, reddit_post, "title", "Frieren is the best show of the season"},
      {"reddit-comment", {}, {"reddit-comment"}, reddit_post + "c1/", "body", "I cried during the last episode"},
      {"reddit-post", {{"subreddit", "anime"}}, {"reddit-post"}, reddit_post, "author", "fan"},
      {"reddit-comment-full", {{"permalink", "/r/anime/comments/p1/frieren/"}}, {"reddit-comment-full"}, reddit_post + "c1/",
       "parent_post_title", "Frieren is the best show of the season"},
      {"pullpush", {{"subreddit", "anime"}}, {"reddit-post"}, "https://reddit.com/r/anime/comments/old1/x/", "id", "old1"},
      {"youtube", {}, {"youtube"}, "https://www.youtube.com/watch?v=v1", "title", "Frieren PV"},
      {"youtube_channel", {{"handle", "@official"}}, {"youtube_channel", "youtube_video"},
       "https://www.youtube.com/channel/UC1", "title", "Official"},
      {"tiktok", {}, {"tiktok"}, base + "/tt/tag/frierenedit", "hashtag_name", "frierenedit"},
      {"tiktok-video", {}, {"tiktok-video"}, base + "/tt/@fan/video/1", "play_count", nullptr},
      {"bluesky", {}, {"bluesky"}, "https://bsky.app/profile/fan.bsky.social/post/3k1", "text", "Frieren fan art"},
      {"mastodon", {}, {"mastodon"}, "https://mastodon.example/@fan/1", "content", nullptr},
      {"threads", {}, {"threads"}, base + "/th/tag/Frieren/th1", "text", "Frieren tonight"},
      {"x-mentions", {}, {"threads"}, base + "/th/tag/Frieren/th1", "text", "Frieren tonight"},
      {"tumblr", {}, {"tumblr"}, "https://fan.tumblr.com/post/1", "title", "Frieren art"},
      {"twitter", {}, {"twitter"}, "https://x.com/Anime_Frieren", "screen_name", "Anime_Frieren"},
      {"x-nitter", {}, {"x-nitter"}, base + "/nit/fan/status/9", "text", "Frieren is great"},
      {"instagram", {}, {"instagram"}, base + "/ig/p/abc/", "title", "Frieren cosplay"},
  };
  for (const auto& c : cases) {
    nlohmann::json args = {{"source", c.source}, {"topic", "Frieren"}};
    if (c.extra.is_object()) args.update(c.extra);
    auto reply = quil::testing::invoke_bridge(*url, "signals_search_source", args);
    ASSERT_TRUE(reply) << c.source << ": " << reply.error();
    ASSERT_EQ(reply->value("ok", false), true) << c.source << ": " << reply->dump();
    const nlohmann::json& signals = (*reply)["value"];
    ASSERT_EQ(signals.size(), c.signal_sources.size()) << c.source << ": " << reply->dump();
    for (size_t i = 0; i < signals.size(); ++i) EXPECT_EQ(signals[i]["source"], c.signal_sources[i]) << c.source;
    const nlohmann::json& s = signals[0];
    EXPECT_EQ(s["topic"], "Frieren");
    EXPECT_EQ(s["url"], c.url) << c.source;
    ASSERT_TRUE(s["value"].contains(c.value_member)) << c.source << ": " << s.dump();
    if (c.value_text != nullptr) {
      EXPECT_EQ(s["value"][c.value_member], c.value_text) << c.source;
    }
    const std::string source = c.source;
    if (source.starts_with("reddit") || source == "pullpush") {
      EXPECT_EQ(s["language"], "en") << c.source;
    } else {
      EXPECT_TRUE(s["language"].is_null()) << c.source;
    }
  }

  // The Reddit token went to the OAuth host only; the YouTube key as its header.
  for (const FakeRequest& r : oauth.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer reddit-token") << r.target;
  EXPECT_FALSE(oauth.requests().empty());
  for (const FakeRequest& r : fake.requests()) {
    EXPECT_FALSE(r.header("Authorization").value_or("").starts_with("Bearer")) << r.target;
    if (r.path.starts_with("/yt/")) {
      EXPECT_EQ(r.header("X-Goog-Api-Key"), "program-key");
    }
    EXPECT_EQ(r.target.find("program-key"), std::string::npos);
  }

  // A subreddit that does not look like one is refused before any request.
  const size_t asked = oauth.requests().size();
  auto bad = quil::testing::invoke_bridge(*url, "signals_search_source",
                                          {{"source", "reddit-post"}, {"topic", "x"}, {"subreddit", "anime/../../api"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->value("kind", ""), "invalid_input") << bad->dump();
  EXPECT_EQ(oauth.requests().size(), asked);
  (*app)->stop(SIGTERM);
}

// One call from a title to its signals: every source asked once, the
// answer cached, and the program's other commands answered while a
// gathering waits on a slow source.
TEST(SignalSourcesInTheProgram, ATitleGathersOnceThenComesFromTheCache) {
  FakeHttpServer fake(48);  // the gathering's clients each keep a connection open
  FakeHttpServer oauth;
  quil::testing::TempDir home;
  const std::string base = fake.url();
  serve_every_source(fake);
  serve_every_social_source(fake, oauth, base);
  std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                  "XDG_RUNTIME_DIR=" + home.path().string()};
  for (std::string& e : quil::testing::every_source_env(fake, oauth)) env.push_back(std::move(e));
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(60));
  ASSERT_TRUE(url) << (*app)->output();

  auto first = quil::testing::invoke_bridge(*url, "signals_for_title", {{"title", "Frieren"}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->value("ok", false), true) << first->dump();
  std::set<std::string> sources;
  for (const nlohmann::json& s : (*first)["value"]) {
    sources.insert(s["source"].get<std::string>());
    EXPECT_EQ(s["topic"], "Frieren");
  }
  for (const char* source : {"anilist", "news-en", "mal", "youtube", "reddit", "tiktok", "bluesky",
                             "threads", "tumblr", "ann", "animesuki", "amiami", "twitter"}) {
    EXPECT_TRUE(sources.contains(source)) << source << " in " << (*first)["value"].dump();
  }
  // The comment sample never names the title: the name test drops it.
  EXPECT_FALSE(sources.contains("reddit-comment"));
  // One page read once for the X mentions and the Threads sources.
  size_t tag_pages = 0;
  for (const FakeRequest& r : fake.requests()) tag_pages += r.path == "/th/tag/Frieren" ? 1 : 0;
  EXPECT_EQ(tag_pages, 1u);

  // Within the hour the cache answers: no request reaches any fake.
  const size_t asked = fake.requests().size() + oauth.requests().size();
  auto second = quil::testing::invoke_bridge(*url, "signals_for_title", {{"title", "Frieren"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["value"], (*first)["value"]);
  EXPECT_EQ(fake.requests().size() + oauth.requests().size(), asked);

  // Another title waits on a slow news service; the store's commands still answer at once.
  fake.on("GET", "/gnews/rss/search",
          FakeResponse{.body = "<rss></rss>", .content_type = "application/rss+xml", .delay = std::chrono::seconds(2)});
  std::atomic<bool> gathered = false;
  std::thread slow([&] {
    (void)quil::testing::invoke_bridge(*url, "signals_for_title", {{"title", "Dungeon Meshi"}, {"maxAgeSecs", 0}});
    gathered = true;
  });
  bool slow_asked = false;
  for (int i = 0; i < 200 && !slow_asked; ++i) {
    for (const FakeRequest& r : fake.requests()) slow_asked = slow_asked || r.param("q") == "Dungeon Meshi";
    if (!slow_asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(slow_asked);
  const auto started = std::chrono::steady_clock::now();
  auto meetings = quil::testing::invoke_bridge(*url, "get_meetings", {});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(meetings) << meetings.error();
  EXPECT_EQ(meetings->value("ok", false), true);
  EXPECT_FALSE(gathered) << "the page command was answered before the gathering ended";
  ::testing::Test::RecordProperty("page_command_ms_during_gathering", static_cast<int>(took.count()));
  slow.join();
  EXPECT_TRUE(gathered);

  auto negative = quil::testing::invoke_bridge(*url, "signals_for_title", {{"title", "x"}, {"maxAgeSecs", -1}});
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->value("kind", ""), "invalid_input") << negative->dump();
  (*app)->stop(SIGTERM);
}

}  // namespace
}  // namespace quil::signals
