// The social platforms read without an account, each against a loopback
// fake shaped like its public pages: Bluesky's post search, a Mastodon tag
// timeline, the Threads tag page, Tumblr's tag feeds, the X mirrors and the
// X embed service.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "signals/bluesky.hpp"
#include "signals/fixtures.hpp"
#include "signals/mastodon.hpp"
#include "signals/nitter.hpp"
#include "signals/threads.hpp"
#include "signals/tumblr.hpp"
#include "signals/twitter_indirect.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

TEST(BlueskyClientTest, PostsGetTheirWebAddressAndBadPagesFail) {
  FakeHttpServer fake;
  const std::string text501 = testing::repeated("a", 500) + "é";
  fake.on("GET", "/xrpc/app.bsky.feed.searchPosts",
          FakeResponse{.body = fmt::format(R"({{"posts":[
      {{"uri":"at://did:plc:abc/app.bsky.feed.post/3kxyz","author":{{"handle":"fan.bsky.social","displayName":"Fan"}},
        "record":{{"text":"{}"}},"likeCount":4,"replyCount":1,"repostCount":2,"indexedAt":"2024-01-01T00:00:00Z"}},
      {{"uri":"at://did:plc:abc/app.bsky.feed.post/","author":{{"handle":"h"}},"record":{{}},"indexedAt":"t"}},
      {{"uri":"plainkey","author":{{"handle":"h"}},"record":{{}},"indexedAt":"t"}}]}})",
                                           text501)});
  const BlueskyClient client(BlueskyOptions{.address = SourceAddress::at(fake.url())});
  auto posts = client.search("Frieren 葬送 & co");
  ASSERT_TRUE(posts) << posts.error().text;
  ASSERT_EQ(posts->size(), 3u);
  EXPECT_EQ((*posts)[0].url, "https://bsky.app/profile/fan.bsky.social/post/3kxyz");
  EXPECT_EQ((*posts)[0].text, testing::repeated("a", 500));
  EXPECT_EQ((*posts)[0].like_count, 4);
  EXPECT_EQ((*posts)[1].url, "");
  EXPECT_EQ((*posts)[1].like_count, 0);
  EXPECT_EQ((*posts)[1].display_name, "");
  EXPECT_EQ((*posts)[2].url, "https://bsky.app/profile/h/post/plainkey");
  EXPECT_EQ(fake.requests()[0].target, "/xrpc/app.bsky.feed.searchPosts?q=Frieren+%E8%91%AC%E9%80%81+%26+co&limit=25");

  const std::pair<FakeResponse, std::string> bad[] = {
      {FakeResponse{.status = 503, .body = "{}"}, "bsky status: 503 Service Unavailable"},
      {FakeResponse{.body = "{}"}, "bsky parse: "},
      {FakeResponse{.body = R"({"posts":[{"uri":"u","author":{"handle":"h","displayName":null},"record":{},"indexedAt":"t"}]})"},
       "bsky parse: "},
  };
  for (const auto& [answer, error] : bad) {
    fake.on("GET", "/xrpc/app.bsky.feed.searchPosts", answer);
    auto failed = client.search("x");
    ASSERT_FALSE(failed) << answer.body;
    EXPECT_TRUE(failed.error().text.starts_with(error)) << failed.error().text;
  }
  fake.on("GET", "/xrpc/app.bsky.feed.searchPosts", FakeResponse{.body = R"({"posts":[]})"});
  auto none = client.search("x");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MastodonClientTest, TheTagIsAPathSegmentAndContentBecomesText) {
  FakeHttpServer fake;
  fake.on("GET", "/api/v1/timelines/tag/anime fané",  // the fake routes by the decoded path
          FakeResponse{.body = R"([{"id":"1","content":"<p>Hello <b>world</b></p><p>again &amp; more</p>",)"
                               R"("account":{"username":"fan","display_name":"Fan"},"favourites_count":3,"url":"https://m.example/@fan/1"},)"
                               R"({"id":"2","content":"<p></p>","account":{"username":"quiet"}}])"});
  const MastodonClient client(MastodonOptions{.address = SourceAddress::at(fake.url())});
  auto posts = client.fetch_tag("anime fané");
  ASSERT_TRUE(posts) << posts.error().text;
  ASSERT_EQ(posts->size(), 2u);
  EXPECT_EQ((*posts)[0].content, "Hello world again & more");
  EXPECT_EQ((*posts)[0].author, "Fan");
  EXPECT_EQ((*posts)[0].favourites_count, 3);
  EXPECT_EQ((*posts)[1].content, "");
  EXPECT_EQ((*posts)[1].url, "");
  EXPECT_EQ(fake.requests()[0].target, "/api/v1/timelines/tag/anime%20fan%C3%A9?limit=20");

  fake.on("GET", "/api/v1/timelines/tag/x", FakeResponse{.body = R"({"error":"not found"})"});
  auto object = client.fetch_tag("x");
  ASSERT_FALSE(object);
  EXPECT_TRUE(object.error().text.starts_with("mastodon parse: ")) << object.error().text;
  fake.on("GET", "/api/v1/timelines/tag/x", FakeResponse{.body = R"([{"id":"1","content":"c"}])"});
  EXPECT_FALSE(client.fetch_tag("x"));
}

std::string th_edges(int first, int count, std::string_view pointer_json) {
  std::string edges;
  for (int i = first; i < first + count; ++i) {
    edges += fmt::format(R"({}{{"node":{{"id":"p{}","caption":{{"text":"Post {}"}},"user":{{"username":"u"}},"like_count":{},"taken_at":1700000000}}}})",
                         i == first ? "" : ",", i, i, i);
  }
  return fmt::format(fmt::runtime(pointer_json), edges);
}

std::string th_block(std::string_view json) { return fmt::format(R"(<script type="application/json">{}</script>)", json); }

TEST(ThreadsClientTest, TagPagesGiveTheFirst25PostsOfTheirJsonBlocks) {
  FakeHttpServer fake;
  const std::string page = th_block(R"({"other":{}})") + th_block(th_edges(0, 30, R"({{"data":{{"hashtag":{{"threads":{{"edges":[{}]}}}}}}}})"));
  fake.on("GET", "/tag/Frieren", FakeResponse{.body = page, .content_type = "text/html"});
  const ThreadsClient client(ThreadsOptions{.address = SourceAddress::at(fake.url())});
  auto posts = client.fetch_tag("Frieren");
  ASSERT_TRUE(posts) << posts.error().text;
  ASSERT_EQ(posts->size(), 25u);
  EXPECT_EQ((*posts)[0].id, "p0");
  EXPECT_EQ((*posts)[0].text, "Post 0");
  EXPECT_EQ((*posts)[0].created_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ((*posts)[0].url, fake.url() + "/tag/Frieren/p0");
  EXPECT_EQ((*posts)[24].id, "p24");

  // Three blocks of ten: all of the first two, five of the third.
  const std::string pointer = R"({{"data":{{"data":{{"edges":[{}]}}}}}})";
  fake.on("GET", "/tag/three", FakeResponse{.body = th_block(th_edges(0, 10, pointer)) + th_block(th_edges(10, 10, pointer)) +
                                                    th_block(th_edges(20, 10, pointer)),
                                            .content_type = "text/html"});
  auto three = client.fetch_tag("three");
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 25u);
  EXPECT_EQ((*three)[24].id, "p24");

  // Nodes without a string id are skipped; a refused page is no failure.
  EXPECT_EQ(extract_posts_from_html(th_block(R"({"data":{"data":{"edges":[{"id":123},{"id":"123","caption":"hello"}]}}})"), "t", "b"),
            (std::vector<ThreadsPost>{ThreadsPost{.id = "123", .text = "hello", .url = "b/tag/t/123"}}));
  fake.on("GET", "/tag/gone", FakeResponse{.status = 404});
  auto gone = client.fetch_tag("gone");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

std::string tumblr_feed(int items) {
  std::string out = "<rss><channel>";
  for (int i = 0; i < items; ++i) {
    out += fmt::format("<item><title><![CDATA[Post {0}]]></title><link> https://a.tumblr.com/post/{0} </link>"
                       "<description>&lt;p&gt; x <p>Art</p> <a href=\"y\">link</a></description></item>",
                       i);
  }
  out += "<item><description>no title, no link</description></item><item><link>https://b.tumblr.com/1</link></item>";
  return out + "</channel></rss>";
}

TEST(TumblrClientTest, TheFirstReadableOfThreeFeedsAnswers) {
  FakeHttpServer fake;
  fake.on("GET", "/tagged/moon-garden-café/rss", FakeResponse{.status = 404});  // routed by the decoded path
  fake.on("GET", "/tagged/moon-garden-café.rss", FakeResponse{.body = tumblr_feed(3), .content_type = "application/rss+xml"});
  const TumblrClient client(TumblrOptions{.address = SourceAddress::at(fake.url())});
  auto posts = client.fetch_tag("Moon Garden Café");
  ASSERT_TRUE(posts) << posts.error().text;
  ASSERT_EQ(posts->size(), 4u);
  EXPECT_EQ((*posts)[0].title, "Post 0");
  EXPECT_EQ((*posts)[0].url, "https://a.tumblr.com/post/0");
  EXPECT_EQ((*posts)[0].tag, "moon-garden-café");
  EXPECT_EQ((*posts)[3].title, "");
  EXPECT_EQ((*posts)[3].url, "https://b.tumblr.com/1");
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[0].target, "/tagged/moon-garden-caf%C3%A9/rss");
  EXPECT_EQ(fake.requests()[1].target, "/tagged/moon-garden-caf%C3%A9.rss");
  EXPECT_EQ(parse_tumblr_rss(tumblr_feed(25), "t").size(), 20u);

  auto missing = client.fetch_tag("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "tumblr status: 404 Not Found for " + fake.url() + "/search/nothing/rss");
  EXPECT_EQ(fake.requests().size(), 5u);
}

// A mirror's search page: one item per handle, padded past the 999 bytes
// that mark an error page.
std::string nitter_page(const std::vector<std::string>& handles) {
  std::string out = "<html>";
  for (const std::string& h : handles) {
    out += fmt::format(R"(<div class="timeline-item"><a class="tweet-link" href="/{0}/status/1#m"></a>)"
                       R"(<a class="fullname" href="/{0}">Tom &amp;amp; Jerry</a><a class="username" href="/{0}">@{0}</a>)"
                       R"(<div class="tweet-content media-body">Hi <b>there</b></div><div class="tweet-stats">)"
                       R"(<span class="tweet-stat"><div class="icon-container"><span class="icon-heart"></span>1,204</div></span>)"
                       R"(</div></div></div></div>)",
                       h);
  }
  return out + "<!--" + std::string(1000, ' ') + "--></html>";
}

TEST(NitterClientTest, MirrorsAreTriedInOrderAndTheOneThatAnsweredGoesFirst) {
  FakeHttpServer down;
  FakeHttpServer empty;
  FakeHttpServer working;
  down.on("GET", "/search", FakeResponse{.status = 502});
  empty.on("GET", "/search", FakeResponse{.body = std::string(999, 'x'), .content_type = "text/html"});
  working.on("GET", "/search", FakeResponse{.body = nitter_page({"fan", "other"}), .content_type = "text/html"});
  {
    std::unique_lock reset(working_mirror_cache().lock);
    working_mirror_cache().mirror.reset();
  }
  const NitterClient client(NitterOptions{.mirrors = {down.url(), empty.url(), working.url()}});
  quil::testing::LogCapture logs("quil::signals::nitter");
  auto tweets = client.search("café & co", 50);
  ASSERT_TRUE(tweets) << tweets.error().text;
  ASSERT_EQ(tweets->size(), 2u);
  const NitterTweet& t = tweets->front();
  EXPECT_EQ(t.handle, "fan");
  EXPECT_EQ(t.display_name, "Tom &amp; Jerry");
  EXPECT_EQ(t.text, "Hi there");
  EXPECT_EQ(t.url, working.url() + "/fan/status/1#m");
  EXPECT_EQ(t.likes, 1204);
  EXPECT_EQ(working.requests()[0].target, "/search?f=tweets&q=caf%C3%A9%20%26%20co");
  EXPECT_TRUE(logs.has(fmt::format("warning [nitter] {}: HTTP 502 Bad Gateway", down.url()))) << logs.text();
  EXPECT_TRUE(logs.has(fmt::format("warning [nitter] {}: response too short (likely error page)", empty.url()))) << logs.text();

  // The next search asks the remembered mirror first, and only it.
  ASSERT_TRUE(client.search("x", 1));
  EXPECT_EQ(down.requests().size(), 1u);
  EXPECT_EQ(working.requests().size(), 2u);
  EXPECT_EQ(parse_nitter_html(nitter_page({"a", "b", "c"}), "m", 2).size(), 2u);

  // When every mirror fails the last one's error is told.
  working.on("GET", "/search", FakeResponse{.status = 404});
  auto failed = client.search("x", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, fmt::format("all nitter mirrors failed (last: {}: HTTP 404 Not Found)", working.url()));
}

std::string fx_tweet(std::string_view id) {
  return fmt::format(R"({{"code":200,"message":"OK","tweet":{{"id":{},"text":"{}","author":{{"screen_name":"fan"}},"likes":"9",)"
                     R"("url":"https://x.com/fan/status/{}"}}}})",
                     id, testing::repeated("あ", 1000), id);
}

TEST(TwitterIndirectTest, ProfilesOfTheTitleThenEachLinkedPostOnce) {
  FakeHttpServer fake;
  fake.on("GET", "/Anime_Frieren", FakeResponse{.body = R"({"code":200,"message":"OK","user":{"screen_name":"Anime_Frieren","followers":5}})"});
  fake.on("GET", "/fan/status/111", FakeResponse{.body = fx_tweet("111")});
  fake.on("GET", "/fan/status/222", FakeResponse{.body = R"({"code":200,"message":"OK"})"});
  const TwitterIndirectClient client(TwitterIndirectOptions{.address = SourceAddress::at(fake.url())});
  const TwitterIndirectResult found =
      client.gather_for_topic("Frieren", std::string("葬送のフリーレン"), "see https://x.com/fan/status/111?s=20 and https://evil.example/fan/status/333",
                              "again https://x.com/fan/status/111 https://fxtwitter.com/fan/status/222");
  ASSERT_EQ(found.profiles.size(), 1u);  // the topic and the alias name the same title
  EXPECT_EQ(found.profiles[0].screen_name, "Anime_Frieren");
  EXPECT_EQ(found.profiles[0].followers, 5);
  EXPECT_EQ(found.path2_attempts, 1u);
  EXPECT_EQ(found.path3_attempts, 2u);
  ASSERT_EQ(found.tweets.size(), 1u);
  EXPECT_EQ(found.tweets[0].id, "111");
  EXPECT_EQ(found.tweets[0].likes, 0);
  EXPECT_EQ(found.tweets[0].text, testing::repeated("あ", 800));
  size_t asked_111 = 0;
  for (const FakeRequest& r : fake.requests()) {
    asked_111 += r.target == "/fan/status/111";
    EXPECT_EQ(r.target.find("333"), std::string::npos);
  }
  EXPECT_EQ(asked_111, 1u);

  EXPECT_EQ(parse_profile(R"({"code":404,"message":"User not found"})").error().text, "fxtw profile non-ok: User not found");
  EXPECT_EQ(parse_profile(R"({"code":404})").error().text, "fxtw profile non-ok: non-200");
  EXPECT_EQ(parse_tweet(R"({"code":200})").error().text, "fxtw tweet: missing tweet");
}

}  // namespace
}  // namespace quil::signals
