// The Google News feed, the Anime News Network and AnimeSuki search pages:
// their requests against a loopback fake, and their readers on small pages
// written after the public formats.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "signals/animesuki.hpp"
#include "signals/ann.hpp"
#include "signals/google_news.hpp"
#include "signals/fixtures.hpp"
#include "support/fake_http_server.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

std::string feed_item(int i, bool with_title = true, bool with_link = true) {
  std::string item = "<item>";
  if (with_title) item += fmt::format("<title>News {}</title>", i);
  if (with_link) item += fmt::format("<link>https://news.example/{}</link>", i);
  item += fmt::format("<pubDate>Mon, 0{} Jan 2024 10:00:00 GMT</pubDate><description>d{}</description></item>\n", i % 10, i);
  return item;
}

TEST(GoogleNewsTest, TheFeedGivesAtMostTwentyItemsWithTheirFields) {
  std::string feed = "<rss><channel><title>Feed</title>";
  for (int i = 1; i <= 25; ++i) feed += feed_item(i, i != 3, i != 3);
  feed += "</channel></rss>";
  auto hits = parse_rss(feed, "en");
  ASSERT_EQ(hits.size(), 19u);  // 20 items looked at, the 3rd has neither title nor link
  EXPECT_EQ(hits[0].title, "News 1");
  EXPECT_EQ(hits[2].title, "News 4");
  EXPECT_EQ(hits.back().title, "News 20");
  EXPECT_EQ(hits[0].lang, "en");
  EXPECT_EQ(record_json(hits[0]).dump(),
            R"({"description":"d1","lang":"en","published_at":"Mon, 01 Jan 2024 10:00:00 GMT","title":"News 1",)"
            R"("url":"https://news.example/1"})");

  auto odd = parse_rss("<item><link> L </link><description><![CDATA[<p>Big <b>news</b></p>\n  today]]></description></item>"
                       "<item><title><![CDATA[A &amp; B]]></title></item><Item><title>not an item</title></Item>",
                       "ja");
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].title, "");
  EXPECT_EQ(odd[0].url, "L");
  EXPECT_EQ(odd[0].description, "Big news today");
  EXPECT_EQ(odd[1].title, "A &amp; B");
  EXPECT_TRUE(parse_rss("<html>503</html>", "en").empty());
}

TEST(GoogleNewsTest, TheSearchAddressFollowsTheLanguage) {
  FakeHttpServer fake;
  fake.on("GET", "/rss/search", FakeResponse{.body = "<rss>" + feed_item(1) + "</rss>", .content_type = "application/rss+xml"});
  const GoogleNewsClient client(GoogleNewsOptions{.address = SourceAddress::at(fake.url())});
  const std::pair<const char*, const char*> cases[] = {
      {"en", "/rss/search?q=Foo+bar&hl=en&gl=US&ceid=US:en"},
      {"zh", "/rss/search?q=Foo+bar&hl=zh&gl=TW&ceid=TW:zh"},
      {"ja", "/rss/search?q=Foo+bar&hl=ja&gl=US&ceid=US:ja"},
      {"ko", "/rss/search?q=Foo+bar&hl=ko&gl=KR&ceid=KR:ko"},
      {"es", "/rss/search?q=Foo+bar&hl=es&gl=ES&ceid=ES:es"},
      {"EN", "/rss/search?q=Foo+bar&hl=EN&gl=US&ceid=US:EN"},
      {"en&x=1", "/rss/search?q=Foo+bar&hl=en%26x%3d1&gl=US&ceid=US:en%26x%3d1"},
  };
  for (const auto& [lang, target] : cases) {
    auto hits = client.search("Foo bar", lang);
    ASSERT_TRUE(hits) << hits.error().text;
    EXPECT_EQ(hits->at(0).lang, lang);
  }
  ASSERT_TRUE(client.search("葬送 2", "ja"));
  const auto requests = fake.requests();
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(requests[i].target, cases[i].second);
  EXPECT_EQ(requests.back().target, "/rss/search?q=%e8%91%ac%e9%80%81+2&hl=ja&gl=US&ceid=US:ja");
  EXPECT_EQ(requests.back().header("User-Agent"), "Quil/0.1 (overseas-sentinel)");

  for (auto [status, text] : {std::pair{404, "google news HTTP 404 Not Found"}, std::pair{503, "google news HTTP 503 Service Unavailable"}}) {
    FakeHttpServer failing;
    failing.on("GET", "/rss/search", FakeResponse{.status = status});
    auto failed = GoogleNewsClient(GoogleNewsOptions{.address = SourceAddress::at(failing.url())}).search("x", "en");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, text);
  }
}

std::string ann_article(int i, std::string_view paragraph = "") {
  return fmt::format(R"(<div class="herald"><a href="/news/2024-01-{:02}/title-{}/.{}" class="x"> <h3> Headline {} </h3></a>)"
                     R"(<time datetime="2024-01-{:02}T10:00:00Z">Jan</time><div class="intro"><p>{}</p></div></div>)",
                     i % 28 + 1, i, i, i, i % 28 + 1, paragraph.empty() ? fmt::format("Intro {}", i) : std::string(paragraph));
}

TEST(AnnSearchTest, ArticlesTakeTheTimeAndParagraphAfterTheirHeadline) {
  std::string page = "<html><a href=\"/encyclopedia/x\"><h3>Not news</h3></a>";
  for (int i = 1; i <= 30; ++i) page += ann_article(i, i == 2 ? "<b>  </b>" : "");
  auto hits = ann::parse_search(page, "https://ann.example");
  ASSERT_EQ(hits.size(), 25u);
  EXPECT_EQ(hits[0].title, "Headline 1");
  EXPECT_EQ(hits[0].url, "https://ann.example/news/2024-01-02/title-1/.1");
  EXPECT_EQ(hits[0].published_at, "2024-01-02T10:00:00Z");
  EXPECT_EQ(hits[0].summary, "Intro 1");
  EXPECT_EQ(hits[1].summary, "");
  EXPECT_EQ(record_json(hits[0]).dump(),
            R"({"published_at":"2024-01-02T10:00:00Z","summary":"Intro 1","title":"Headline 1",)"
            R"("url":"https://ann.example/news/2024-01-02/title-1/.1"})");

  // A blank headline is skipped but counts; the 25th window ends at the 26th link.
  std::string blanks;
  for (int i = 1; i <= 26; ++i) {
    blanks += i == 5 ? R"(<a href="/news/x"><h3>   </h3></a>)" : fmt::format(R"(<a href="/news/{}"><h3>H{}</h3></a>)", i, i);
    if (i == 25) blanks += "<p>own</p>";
  }
  blanks += R"(<p>after the 26th</p><time datetime="late">)";
  auto counted = ann::parse_search(blanks, "https://ann.example");
  ASSERT_EQ(counted.size(), 24u);
  EXPECT_EQ(counted.back().title, "H25");
  EXPECT_EQ(counted.back().summary, "own");
  EXPECT_EQ(counted.back().published_at, "");

  // A time placed before its headline belongs to the article before it.
  auto before = ann::parse_search(R"(<time datetime="t1"><a href="/news/a"><h3>A</h3></a><time datetime="t2"><a href="/news/b"><h3>B</h3></a>)",
                                  "https://ann.example");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].published_at, "t2");
  EXPECT_EQ(before[1].published_at, "");
}

TEST(AnnSearchTest, SummariesAreCutByCharactersAndEntitiesStay) {
  const std::string japanese = testing::repeated("あ", 450);
  auto hits = ann::parse_search(R"(<a href="/news/a"><h3>Tom &amp; Jerry</h3></a><p>)" + japanese +
                                    R"(</p><a href="/news/b"><h3>B</h3></a><p>See <a href="/x">this</a> now</p>)",
                                "https://ann.example");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].title, "Tom &amp; Jerry");
  EXPECT_EQ(hits[0].summary, testing::repeated("あ", 400));
  EXPECT_EQ(hits[1].summary, "See this now");

  FakeHttpServer fake;
  fake.on("GET", "/news/", FakeResponse{.body = ann_article(1), .content_type = "text/html"});
  const AnnClient client(AnnOptions{.address = SourceAddress::at(fake.url())});
  auto found = client.search("Foo bar");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->at(0).url, fake.url() + "/news/2024-01-02/title-1/.1");
  EXPECT_EQ(fake.requests().at(0).target, "/news/?search=Foo+bar");
  EXPECT_EQ(fake.requests().at(0).header("User-Agent"), kSafariUserAgent);
  FakeHttpServer failing;
  failing.on("GET", "/news/", FakeResponse{.status = 503});
  EXPECT_EQ(AnnClient(AnnOptions{.address = SourceAddress::at(failing.url())}).search("x").error().text,
            "ann HTTP 503 Service Unavailable");
}

std::string suki_item(int i, std::string_view link) {
  return fmt::format(R"(<li class="searchresult" id="post_{}"><h3><a class="title" href="{}"> Thread {} </a></h3>)"
                     R"(<a class="username" href="/u">fan&amp;co</a><span class="forum">Series &amp; Talk</span>)"
                     R"(<div class="snippet"><b>Snip</b>   {}</div></li>)",
                     i, link, i, i);
}

TEST(AnimeSukiSearchTest, ItemsGiveThreadsWithTheirAddressesAndSnippets) {
  std::string page;
  for (int i = 1; i <= 30; ++i) {
    if (i == 4) {
      page += R"(<li id="post_4"><span>no thread link</span></li>)";
    } else {
      page += suki_item(i, i == 1 ? "https://forums.example/showthread.php?t=1" : fmt::format("showthread.php?t={}", i));
    }
  }
  auto hits = animesuki::parse_results(page, "https://suki.example");
  ASSERT_EQ(hits.size(), 24u);
  EXPECT_EQ(hits[0].url, "https://forums.example/showthread.php?t=1");
  EXPECT_EQ(hits[1].url, "https://suki.example/showthread.php?t=2");
  EXPECT_EQ(hits[0].title, "Thread 1");
  EXPECT_EQ(hits[0].author, "fan&amp;co");
  EXPECT_EQ(hits[0].forum, "Series &amp; Talk");
  EXPECT_EQ(hits[0].snippet, "Snip 1");
  EXPECT_EQ(record_json(hits[0]).dump(),
            R"({"author":"fan&amp;co","forum":"Series &amp; Talk","snippet":"Snip 1","title":"Thread 1",)"
            R"("url":"https://forums.example/showthread.php?t=1"})");
  auto long_one = animesuki::parse_results(
      R"(<li id="post_1"><a class="title" href="t">T</a><div class="snippet">)" + std::string(500, 's') + "</div></li>"
      R"(<li id="post_2"><a class="title" href="u">U</a></li>)",
      "https://suki.example");
  ASSERT_EQ(long_one.size(), 2u);
  EXPECT_EQ(long_one[0].snippet.size(), 400u);
  EXPECT_EQ(long_one[1].snippet, "");
  EXPECT_EQ(long_one[1].author, "");

  FakeHttpServer fake;
  fake.on("GET", "/search.php", FakeResponse{.body = suki_item(1, "t"), .content_type = "text/html"});
  auto found = AnimeSukiClient(AnimeSukiOptions{.address = SourceAddress::at(fake.url())}).search("葬送 a&b");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(fake.requests().at(0).target, "/search.php?do=process&query=%e8%91%ac%e9%80%81+a%26b&showposts=0");
  FakeHttpServer failing;
  failing.on("GET", "/search.php", FakeResponse{.status = 429});
  EXPECT_EQ(AnimeSukiClient(AnimeSukiOptions{.address = SourceAddress::at(failing.url())}).search("x").error().text,
            "animesuki HTTP 429 Too Many Requests");
}

}  // namespace
}  // namespace quil::signals
