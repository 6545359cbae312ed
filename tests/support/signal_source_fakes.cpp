#include "support/signal_source_fakes.hpp"

#include <fmt/format.h>

namespace quil::testing {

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

void serve_every_social_source(FakeHttpServer& fake, FakeHttpServer& oauth, const std::string& base) {
  const std::string post = R"({"kind":"t3","data":{"subreddit":"anime","title":"Frieren is the best show of the season",)"
                           R"("selftext":"","permalink":"/r/anime/comments/p1/frieren/","score":12,"author":"fan","name":"t3_p1"}})";
  const std::string listing = R"({"data":{"children":[)" + post + R"(],"after":null}})";
  fake.on("POST", "/rd/api/v1/access_token", FakeResponse{.body = R"({"access_token":"reddit-token","expires_in":3600})"});
  oauth.on("GET", "/search", FakeResponse{.body = listing});
  for (const char* sort : {"top", "controversial", "new", "hot", "rising"}) {
    oauth.on("GET", fmt::format("/r/anime/{}.json", sort), FakeResponse{.body = listing});
  }
  fake.on("GET", "/rd/r/anime/comments/p1/frieren.json",
          FakeResponse{.body = "[" + listing + R"(,{"data":{"children":[{"kind":"t1","data":{"body":"I cried during the last episode",)"
                                                 R"("author":"viewer","score":4,"permalink":"/r/anime/comments/p1/frieren/c1/"}}]}}])"});
  fake.on("GET", "/pp/reddit/search/submission/", [](const FakeRequest& r) {
    if (r.param("before")) return FakeResponse{.body = R"({"data":[]})"};
    return FakeResponse{.body = R"({"data":[{"id":"old1","title":"Frieren announced for next year","permalink":"/r/anime/comments/old1/x/",)"
                                R"("subreddit":"anime","created_utc":1600000000}]})"};
  });
  fake.on("GET", "/yt/youtube/v3/search", FakeResponse{.body = R"({"items":[{"id":{"videoId":"v1"},"snippet":{"title":"Frieren PV",)"
                                                               R"("description":"","channelTitle":"Official","publishedAt":"2024-01-01T00:00:00Z"}}]})"});
  fake.on("GET", "/yt/youtube/v3/channels",
          FakeResponse{.body = R"({"items":[{"id":"UC1","snippet":{"title":"Official","description":"Frieren channel"},)"
                               R"("statistics":{"subscriberCount":"10"},"contentDetails":{"relatedPlaylists":{"uploads":"UU1"}}}]})"});
  fake.on("GET", "/yt/youtube/v3/playlistItems",
          FakeResponse{.body = R"({"items":[{"snippet":{"title":"Frieren ep 1 preview","description":"","publishedAt":"2024-01-02T00:00:00Z",)"
                               R"("resourceId":{"videoId":"up1"}}}]})"});
  fake.on("GET", "/tt/business/creativecenter/inspiration/popular/hashtag/pc/en",
          FakeResponse{.body = R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"dehydratedState":{"queries":[)"
                               R"({"state":{"data":{"pages":[{"list":[{"hashtagName":"frierenedit","rank":3,"publishCnt":1200},)"
                               R"({"hashtagName":"cooking","rank":1}]}]}}}]}}}}</script>)",
                       .content_type = "text/html"});
  fake.on("GET", "/tt/@fan/video/1",
          FakeResponse{.body = R"(<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__" type="application/json">{"__DEFAULT_SCOPE__":)"
                               R"({"webapp.video-detail":{"itemInfo":{"itemStruct":{"id":"1","author":{"uniqueId":"fan"},)"
                               R"("stats":{"playCount":900}}}}}}</script>)",
                       .content_type = "text/html"});
  fake.on("GET", "/ddg/html/", [base](const FakeRequest& r) {
    const bool tiktok = r.param("q").value_or("").find("/tt ") != std::string::npos;
    const std::string link = tiktok ? base + "/tt/@fan/video/1" : base + "/ig/p/abc/";
    return FakeResponse{.body = fmt::format(R"(<a rel="nofollow" class="result__a" href="{}">r</a>)", link), .content_type = "text/html"};
  });
  fake.on("GET", "/ig/p/abc/", FakeResponse{.body = R"(<meta property="og:title" content="Frieren cosplay">)", .content_type = "text/html"});
  fake.on("GET", "/bsky/xrpc/app.bsky.feed.searchPosts",
          FakeResponse{.body = R"({"posts":[{"uri":"at://did:plc:x/app.bsky.feed.post/3k1","author":{"handle":"fan.bsky.social"},)"
                               R"("record":{"text":"Frieren fan art"},"indexedAt":"2024-01-01T00:00:00Z"}]})"});
  fake.on("GET", "/masto/api/v1/timelines/tag/Frieren",
          FakeResponse{.body = R"([{"id":"1","content":"<p>Frieren rewatch</p>","account":{"username":"fan"},"url":"https://mastodon.example/@fan/1"}])"});
  fake.on("GET", "/th/tag/Frieren",
          FakeResponse{.body = R"(<script type="application/json">{"data":{"data":{"edges":[{"node":{"id":"th1",)"
                               R"("caption":{"text":"Frieren tonight"},"user":{"username":"fan"}}}]}}}</script>)",
                       .content_type = "text/html"});
  fake.on("GET", "/tum/tagged/frieren/rss",
          FakeResponse{.body = "<rss><channel><item><title>Frieren art</title><link>https://fan.tumblr.com/post/1</link>"
                               "<description>Art</description></item></channel></rss>",
                       .content_type = "application/rss+xml"});
  fake.on("GET", "/fx/Anime_Frieren",
          FakeResponse{.body = R"({"code":200,"message":"OK","user":{"screen_name":"Anime_Frieren","name":"Frieren",)"
                               R"("followers":100,"url":"https://x.com/Anime_Frieren"}})"});
  std::string timeline = R"(<div class="timeline-item"><a class="tweet-link" href="/fan/status/9"></a><a class="fullname" href="/fan">Fan</a>)"
                         R"(<a class="username" href="/fan">@fan</a><div class="tweet-content media-body">Frieren is great</div>)"
                         R"(<div class="tweet-stats"></div></div></div></div>)";
  fake.on("GET", "/nit/search", FakeResponse{.body = timeline + "<!--" + std::string(1200, ' ') + "-->", .content_type = "text/html"});
}

std::vector<std::string> every_source_env(const FakeHttpServer& fake, const FakeHttpServer& oauth) {
  const std::string base = fake.url();
  return {"QUIL_ANILIST_BASE_URL=" + base + "/anilist", "QUIL_JIKAN_BASE_URL=" + base + "/v4",
          "QUIL_GOOGLE_NEWS_BASE_URL=" + base + "/gnews", "QUIL_ANN_BASE_URL=" + base + "/ann",
          "QUIL_ANIMESUKI_BASE_URL=" + base + "/suki", "QUIL_MAL_BASE_URL=" + base + "/mal",
          "QUIL_SHOP_BASE_URL=" + base + "/shop", "QUIL_REDDIT_BASE_URL=" + base + "/rd",
          "QUIL_REDDIT_OAUTH_BASE_URL=" + oauth.url(), "REDDIT_CLIENT_ID=program-app",
          "REDDIT_CLIENT_SECRET=program-secret", "QUIL_PULLPUSH_BASE_URL=" + base + "/pp",
          "QUIL_YOUTUBE_BASE_URL=" + base + "/yt", "YOUTUBE_API_KEY=program-key", "QUIL_TIKTOK_BASE_URL=" + base + "/tt",
          "QUIL_WEB_SEARCH_BASE_URL=" + base + "/ddg", "QUIL_INSTAGRAM_BASE_URL=" + base + "/ig",
          "QUIL_BLUESKY_BASE_URL=" + base + "/bsky", "QUIL_MASTODON_BASE_URL=" + base + "/masto",
          "QUIL_THREADS_BASE_URL=" + base + "/th", "QUIL_TUMBLR_BASE_URL=" + base + "/tum",
          "QUIL_FXTWITTER_BASE_URL=" + base + "/fx", "QUIL_NITTER_MIRRORS=" + base + "/nit",
          "QUIL_OUTBOUND_ALLOW_HOSTS=" + fmt::format("127.0.0.1:{}", fake.port())};
}

}  // namespace quil::testing
