// The real program asks each signal source through its bridge, every
// service being a loopback fake named by its QUIL_<SERVICE>_BASE_URL.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>

#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using quil::testing::HeadlessApp;

// Every service of the sources behind one loopback server, each under a
// path of its own.
void serve_every_source(FakeHttpServer& fake) {
  fake.on("POST", "/anilist", FakeResponse{.body = R"({"data":{"Page":{"media":[
      {"id":154587,"title":{"romaji":"Sousou no Frieren","english":"Frieren"},"siteUrl":"https://anilist.co/anime/154587"}]}}})"});
  fake.on("GET", "/v4/anime", FakeResponse{.body = R"({"data":[{"mal_id":52991,"title":"Sousou no Frieren",)"
                                                   R"("url":"https://myanimelist.net/anime/52991","score":9.3}]})"});
  fake.on("GET", "/gnews/rss/search",
          FakeResponse{.body = "<rss><item><title>Frieren season 2</title><link>https://news.example/1</link></item></rss>",
                       .content_type = "application/rss+xml"});
  fake.on("GET", "/ann/news/", FakeResponse{.body = R"(<a href="/news/2024/frieren"><h3>Frieren news</h3></a><p>Intro</p>)",
                                            .content_type = "text/html"});
  fake.on("GET", "/suki/search.php",
          FakeResponse{.body = R"(<li id="post_1"><a class="title" href="showthread.php?t=9">Frieren thread</a></li>)",
                       .content_type = "text/html"});
  fake.on("GET", "/shop/eng/search/list/",
          FakeResponse{.body = R"(<a href="/eng/detail/?gcode=FIG-1"><img alt="Frieren figure"></a>)", .content_type = "text/html"});
  fake.on("GET", "/mal/anime/52991/_/forum",
          FakeResponse{.body = R"(<a href="/forum/?topicid=700">Episode 1</a>)", .content_type = "text/html"});
  fake.on("GET", "/mal/forum/",
          FakeResponse{.body = R"(<div class="forum-topic-message message" id="msg9001" data-id="9001" data-user="fan">)"
                               R"(<div class="content"><table><tr><td>Loved it</td></tr></table><div class="postActions">)",
                       .content_type = "text/html"});
}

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

}  // namespace
}  // namespace quil::signals
