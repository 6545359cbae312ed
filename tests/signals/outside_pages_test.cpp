// Result addresses that come from a web search (TikTok videos, Instagram
// posts) are read only when they lie on the platform's own site, and then
// only through the outbound guard.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "signals/fixtures.hpp"
#include "signals/instagram.hpp"
#include "signals/social.hpp"
#include "signals/tiktok.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

TEST(OutsidePages, OnlyPagesUnderThePlatformsOwnSiteCount) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://www.instagram.com/p/abc/", "https://www.instagram.com", true},
      {"https://instagram.com/reel/abc/", "https://www.instagram.com", true},
      {"http://www.instagram.com/p/abc/", "https://www.instagram.com", false},
      {"https://www.instagram.com.evil.example/p/abc/", "https://www.instagram.com", false},
      {"https://www.instagram.com@evil.example/p/abc/", "https://www.instagram.com", false},
      {"https://evil.example/www.instagram.com/p/abc/", "https://www.instagram.com", false},
      {"https://www.instagram.com:8443/p/abc/", "https://www.instagram.com", false},
      {"https://www.tiktok.com/@fan/video/123", "https://www.tiktok.com", true},
      {"https://m.tiktok.com/@fan/video/123", "https://www.tiktok.com", false},
      {"http://127.0.0.1:4711/tt/@fan/video/1", "http://127.0.0.1:4711/tt", true},
      {"http://127.0.0.1:4711/other/@fan/video/1", "http://127.0.0.1:4711/tt", false},
      {"not an address", "https://www.tiktok.com", false},
  };
  for (const auto& [url, base, expected] : cases) EXPECT_EQ(on_site(url, base), expected) << url << " on " << base;
}

std::string ddg_page(const std::vector<std::string>& links) {
  std::string page;
  for (const std::string& l : links) page += fmt::format(R"(<div class="result"><a rel="nofollow" class="result__a" href="{}">r</a></div>)", l);
  return page;
}

std::string tiktok_video_page(std::string_view id) {
  return fmt::format(R"(<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__" type="application/json">)"
                     R"({{"__DEFAULT_SCOPE__":{{"webapp.video-detail":{{"itemInfo":{{"itemStruct":{{"id":"{}",)"
                     R"("author":{{"uniqueId":"fan"}},"stats":{{"diggCount":10,"playCount":500}},"statsV2":{{"playCount":"900"}}}}}}}}}}}})"
                     R"(</script>)",
                     id);
}

TEST(OutsidePages, SearchResultsOffTheSiteAreNeverRead) {
  FakeHttpServer site;       // TikTok and Instagram, each under a path of its own
  FakeHttpServer elsewhere;  // a host a search result may name
  FakeHttpServer search;
  const std::string tt = site.url() + "/tt";
  const std::string ig = site.url() + "/ig";
  const std::string tt_domain = site_domain(tt);
  const std::string ig_domain = site_domain(ig);
  site.on("GET", "/tt/@fan/video/1", FakeResponse{.body = tiktok_video_page("1"), .content_type = "text/html"});
  site.on("GET", "/ig/p/abc/", FakeResponse{.body = R"(<meta property="og:title" content="Frieren &amp; friends">)"
                                                    R"(<meta property="og:description" content="A post">)",
                                            .content_type = "text/html"});
  elsewhere.on("GET", "/" + tt_domain + "/video/2", FakeResponse{.body = tiktok_video_page("2")});
  elsewhere.on("GET", "/" + ig_domain + "/p/zzz/", FakeResponse{.body = "<meta property=\"og:title\" content=\"x\">"});
  search.on("GET", "/html/", [&](const FakeRequest& r) {
    if (r.param("q").value_or("").starts_with("site:" + tt_domain)) {
      return FakeResponse{.body = ddg_page({elsewhere.url() + "/" + tt_domain + "/video/2", tt + "/@fan/video/1"}),
                          .content_type = "text/html"};
    }
    return FakeResponse{.body = ddg_page({elsewhere.url() + "/" + ig_domain + "/p/zzz/", ig + "/p/abc/"}),
                        .content_type = "text/html"};
  });
  quil::testing::ScopedEnv env;
  env.set("QUIL_OUTBOUND_ALLOW_HOSTS", fmt::format("127.0.0.1:{},127.0.0.1:{}", site.port(), elsewhere.port()));
  testing::PausedTime time;
  const WebSearchOptions web{.address = SourceAddress::at(search.url())};
  const TikTokClient tiktok(TikTokOptions{
      .ads = SourceAddress::at(tt), .web = SourceAddress::at(tt), .search = web, .sleep = time.sleeper()});
  const InstagramClient instagram(InstagramOptions{.address = SourceAddress::at(ig), .search = web, .sleep = time.sleeper()});

  auto videos = tiktok.search_videos_via_web("Frieren", 30);
  ASSERT_TRUE(videos) << videos.error().text;
  ASSERT_EQ(videos->size(), 1u);
  EXPECT_EQ((*videos)[0].video_id, "1");
  EXPECT_EQ((*videos)[0].play_count, 900);
  EXPECT_EQ((*videos)[0].like_count, 10);
  auto posts = instagram.search_posts("Frieren", 20);
  ASSERT_TRUE(posts) << posts.error().text;
  ASSERT_EQ(posts->size(), 1u);
  EXPECT_EQ((*posts)[0].title, "Frieren & friends");
  EXPECT_TRUE(elsewhere.requests().empty());
  ASSERT_EQ(site.requests().size(), 2u);
  EXPECT_EQ(site.requests()[0].header("Referer"), tt + "/");

  auto foreign = instagram.fetch_og(elsewhere.url() + "/" + ig_domain + "/p/zzz/");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "request: address refused: not a page of " + ig);
  auto foreign_video = tiktok.fetch_video_stats(elsewhere.url() + "/" + tt_domain + "/video/2");
  ASSERT_FALSE(foreign_video);
  EXPECT_EQ(foreign_video.error().text, "tiktok video http: address refused: not a page of " + tt);
  EXPECT_TRUE(elsewhere.requests().empty());

  // A page on the site still passes the outbound guard, which keeps
  // loopback addresses out unless a test lets them in.
  env.unset("QUIL_OUTBOUND_ALLOW_HOSTS");
  auto guarded = instagram.fetch_og(ig + "/p/abc/");
  ASSERT_FALSE(guarded);
  EXPECT_TRUE(guarded.error().text.starts_with("request: address refused")) << guarded.error().text;
  EXPECT_EQ(site.requests().size(), 2u);
}


std::string cc_page(std::string_view queries) {
  return fmt::format(R"(<script id="__NEXT_DATA__" type="application/json">{{"props":{{"pageProps":{{"dehydratedState":)"
                     R"({{"queries":[{}]}}}}}}}}</script>)",
                     queries);
}

TEST(TikTokPages, HashtagsAndCountsReadAsThePagesWriteThem) {
  const std::string first = R"({"state":{"data":{"pages":[{"list":[
      {"hashtagName":"FooBar2024","hashtagId":7.5,"rank":1,"publishCnt":"1200","videoViews":3.0e19,
       "trend":[{"time":"0","value":1},{"value":2},{"time":"x","value":3},{"time":1700000000,"value":"12"},{"time":1700086400,"value":4.5}]},
      {"hashtagName":"","rank":2},{"rank":3},
      {"hashtagName":"Bar","hashtagId":"99","publishCnt":"1.2K","videoViews":"-5"}]}]}}})";
  const auto tags = parse_trending_from_html(cc_page(std::string(R"({"state":{}},)") + first));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].hashtag_name, "FooBar2024");
  EXPECT_EQ(tags[0].hashtag_id, "");
  EXPECT_EQ(tags[0].publish_count, 1200);
  EXPECT_EQ(tags[0].video_views, std::numeric_limits<int64_t>::max());
  ASSERT_EQ(tags[0].trend.size(), 2u);
  EXPECT_EQ(tags[0].trend[0].value, 0.0);
  EXPECT_EQ(tags[0].trend[1].value, 4.5);
  EXPECT_EQ(tags[1].hashtag_id, "99");
  EXPECT_EQ(tags[1].publish_count, 0);
  EXPECT_EQ(tags[1].video_views, -5);
  // The first query with a list answers, even an empty one.
  EXPECT_TRUE(parse_trending_from_html(cc_page(std::string(R"({"state":{"data":{"pages":[{"list":[]}]}}},)") + first)).empty());

  const std::pair<const char*, std::optional<int64_t>> likes[] = {
      {R"("stats":{"diggCount":9},"statsV2":{"diggCount":"1523"})", 1523},
      {R"("stats":{"diggCount":9},"statsV2":{"diggCount":"abc"})", 0},
      {R"("stats":{"diggCount":9})", 9},
      {R"("statsV2":{"diggCount":"1523"})", std::nullopt},  // no stats: no payload
  };
  for (const auto& [members, expected] : likes) {
    const std::string page = fmt::format(R"(<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__">{{"__DEFAULT_SCOPE__":)"
                                         R"({{"webapp.video-detail":{{"itemInfo":{{"itemStruct":{{"id":"1",{}}}}}}}}}}}</script>)",
                                         members);
    auto stats = parse_video_stats_from_html(page);
    ASSERT_EQ(stats.has_value(), expected.has_value()) << members;
    if (stats) {
      EXPECT_EQ(stats->like_count, *expected) << members;
    }
  }
}

TEST(InstagramPages, OpenGraphTagsAreReadPropertyFirstAndDecodedOnce) {
  EXPECT_EQ(extract_meta(R"(<meta property="og:title" content="Tom &amp;amp; Jerry">)", "og:title"), "Tom &amp; Jerry");
  EXPECT_EQ(extract_meta(R"(<meta property="og:description" content="5&#39;s &#40;x&#41;">)", "og:description"), "5's &#40;x&#41;");
  EXPECT_EQ(extract_meta(R"(<meta content="Frieren" property="og:title">)", "og:title"), std::nullopt);
  EXPECT_EQ(extract_meta(R"(<meta property="og:title" content="">)", "og:title"), std::nullopt);
  EXPECT_EQ(extract_meta(R"(<meta property="og:image" content="https://cdn.example/a.jpg">)", "og:title"), std::nullopt);
}

}  // namespace
}  // namespace quil::signals
