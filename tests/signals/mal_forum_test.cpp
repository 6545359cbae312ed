// The MyAnimeList forum pages: the readers of the index and topic pages,
// and the client's paging, pauses and bounds against a loopback fake.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "signals/fixtures.hpp"
#include "signals/mal_forum.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using namespace std::chrono_literals;

std::string forum_post(int64_t id, std::string_view user, std::string_view body, bool date = true) {
  return fmt::format(R"(<div class="forum-topic-message message" id="msg{}" data-id="{}" data-user="{}">)"
                     R"({}<div class="content" id="message{}"><table><tr>  <td>{}</td></tr></table>)"
                     R"(<div class="postActions">Reply</div></div>)",
                     id, id, user, date ? R"(<div class="date" title="x" data-time="1700000000">Nov</div>)" : "", id, body);
}

TEST(MalForumPagesTest, TheIndexListsEachTopicOnce) {
  const std::string page = R"(<a href="/forum/?topicid=100" class="t">  Episode 1 &amp; 2  </a>)"
                           R"(<a href="/forum/?topicid=100">Again</a><a href="/forum/?topicid=101">   </a>)"
                           R"(<a href="/forum/?topicid=102">&#32;</a><a href="/forum/?topicid=99999999999999999999">Big</a>)"
                           R"(<a href="/forum/?topicid=103" title="x">Last</a>)";
  auto topics = parse_forum_index(page, "https://mal.example");
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_EQ(topics[0], (MalForumTopicMeta{.topic_id = 100, .title = "Episode 1 & 2", .url = "https://mal.example/forum/?topicid=100"}));
  EXPECT_EQ(topics[1].title, " ");  // trimmed before it is decoded
  EXPECT_EQ(topics[2].topic_id, 103);
  EXPECT_TRUE(parse_forum_index("<html>login</html>", "https://mal.example").empty());
}

TEST(MalForumPagesTest, TopicPagesGivePostsAndTheirPageCount) {
  const std::string pager = R"(<a href="/forum/?topicid=7&amp;show=50">2</a><a href="/forum/?topicid=7&amp;show=100">3</a>)"
                            R"(<a href="/forum/?topicid=8&amp;show=500">other</a><a href="/forum/?topicid=77&amp;show=900">x</a>)";
  const std::string page = "<html>" + pager + forum_post(11, "fan&amp;one", "one<br />two <b>x</b>") +
                           forum_post(12, "b", "&amp;lt;tag&amp;gt; &#12354;\n\n\n  spaced\t\tout  ", false) +
                           R"(<div class="forum-topic-message message" id="msg13" data-id="13" data-user="c">no content</div>)" +
                           R"(<div class="forum-topic-message message" data-user="nobody">)" +
                           forum_post(14, "d", std::string(2500, 'w'));
  TopicPage parsed = parse_topic_posts(page, 7);
  EXPECT_EQ(parsed.page_count, 3u);
  ASSERT_EQ(parsed.posts.size(), 4u);
  EXPECT_EQ(parsed.posts[0], (MalForumPost{.message_id = 11, .user = "fan&one", .posted_at = 1700000000,
                                           .body = "one\ntwo x", .topic_id = 7}));
  EXPECT_EQ(parsed.posts[1].posted_at, 0);
  EXPECT_EQ(parsed.posts[1].body, "<tag> あ\n spaced out");
  EXPECT_EQ(parsed.posts[2].body, "");  // still a post
  EXPECT_EQ(parsed.posts[3].body.size(), 2000u);
  EXPECT_EQ(parse_topic_posts("<html></html>", 7).page_count, 1u);
  EXPECT_EQ(forum_post_json(MalForumTopicMeta{.topic_id = 7, .title = "T"}, parsed.posts[0]).dump(),
            R"({"author":"fan&one","body":"one\ntwo x","date_utc":1700000000,"post_id":11,"topic_id":7,"topic_title":"T"})");
}

// A forum of topics 100.. with the given page counts; page p of topic t
// holds posts t*1000+p*50+1 and +2, and links every other page.
struct FakeForum {
  FakeHttpServer server;
  std::vector<uint32_t> pages;  // per topic
  int fail_topic = 0, fail_page = -1;
  bool repeat_first = false;  // every page answers as the first

  explicit FakeForum(std::vector<uint32_t> topic_pages) : pages(std::move(topic_pages)) {
    server.on("GET", "/mal/anime/52991/_/forum", [this](const FakeRequest&) {
      std::string page;
      for (size_t i = 0; i < pages.size(); ++i) page += fmt::format(R"(<a href="/forum/?topicid={}">Topic {}</a>)", 100 + i, i);
      return FakeResponse{.body = page, .content_type = "text/html"};
    });
    server.on("GET", "/mal/forum/", [this](const FakeRequest& r) {
      const int topic = std::stoi(r.param("topicid").value_or("0"));
      const int show = std::stoi(r.param("show").value_or("0"));
      const int p = repeat_first ? 0 : show / 50;
      if (topic == fail_topic && show / 50 == fail_page) return FakeResponse{.status = 500};
      std::string page;
      for (uint32_t k = 1; k < pages.at(topic - 100); ++k) {
        page += fmt::format(R"(<a href="/forum/?topicid={}&amp;show={}">{}</a>)", topic, k * 50, k + 1);
      }
      page += forum_post(topic * 1000 + p * 50 + 1, "a", "first") + forum_post(topic * 1000 + p * 50 + 2, "b", "second");
      return FakeResponse{.body = page, .content_type = "text/html"};
    });
  }

  MalForumClient client(testing::PausedTime& time, ScrapeLimits limits = {}) {
    return MalForumClient(MalForumOptions{.address = SourceAddress::at(server.url() + "/mal"),
                                          .sleep = time.sleeper(), .now = time.clock(), .limits = limits});
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

TEST(MalForumClientTest, TopicsArePagedByOffsetsOfFifty) {
  FakeForum forum({1, 3, 40});
  testing::PausedTime time;
  const MalForumClient client = forum.client(time);
  quil::testing::LogCapture logs("quil::signals::mal_forum");
  auto scraped = client.scrape_anime_forum(52991);
  ASSERT_TRUE(scraped) << scraped.error().text;
  ASSERT_EQ(scraped->size(), 3u);
  EXPECT_EQ((*scraped)[0].second.size(), 2u);
  EXPECT_EQ((*scraped)[1].second.size(), 6u);
  EXPECT_EQ((*scraped)[2].second.size(), 60u);  // 30 pages of 40
  const auto targets = forum.targets();
  ASSERT_EQ(targets.size(), 1u + 1u + 3u + 30u);
  EXPECT_EQ(targets[0], "/mal/anime/52991/_/forum");
  EXPECT_EQ(targets[1], "/mal/forum/?topicid=100");
  EXPECT_EQ(targets[2], "/mal/forum/?topicid=101");
  EXPECT_EQ(targets[3], "/mal/forum/?topicid=101&show=50");
  EXPECT_EQ(targets[4], "/mal/forum/?topicid=101&show=100");
  EXPECT_EQ(targets.back(), "/mal/forum/?topicid=102&show=1450");
  EXPECT_EQ(time.waits(), std::vector<std::chrono::milliseconds>(targets.size(), 1200ms));
  EXPECT_TRUE(logs.has("info [mal_forum] mal_id=52991 found 3 topics")) << logs.text();
  EXPECT_TRUE(logs.has("info [mal_forum]   topic 101 (Topic 1) → 6 posts")) << logs.text();
  EXPECT_EQ(forum.server.requests().at(0).header("User-Agent"), kSafariUserAgent);
}

TEST(MalForumClientTest, RepeatedAndFailedPagesEndATopicsPaging) {
  FakeForum repeating({5});
  repeating.repeat_first = true;
  testing::PausedTime time;
  auto posts = repeating.client(time).fetch_topic_all_posts(100);
  EXPECT_EQ(posts.size(), 2u);  // the second page brought nothing new
  EXPECT_EQ(repeating.server.requests().size(), 2u);

  FakeForum failing({5, 1});
  failing.fail_topic = 100;
  failing.fail_page = 2;
  quil::testing::LogCapture logs("quil::signals::mal_forum");
  auto scraped = failing.client(time).scrape_anime_forum(52991);
  ASSERT_TRUE(scraped);
  ASSERT_EQ(scraped->size(), 2u);
  EXPECT_EQ((*scraped)[0].second.size(), 4u);  // the first two pages' posts stay
  EXPECT_EQ((*scraped)[1].second.size(), 2u);  // and the next topic is read
  EXPECT_TRUE(logs.has("warning [mal_forum] topic 100 page 2: HTTP 500 Internal Server Error for " + failing.server.url() +
                       "/mal/forum/?topicid=100&show=100"))
      << logs.text();

  FakeHttpServer missing;
  auto index = MalForumClient(MalForumOptions{.address = SourceAddress::at(missing.url()), .sleep = time.sleeper()})
                   .scrape_anime_forum(52991);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().text, "HTTP 404 Not Found for " + missing.url() + "/anime/52991/_/forum");
  EXPECT_EQ(missing.requests().size(), 1u);
}

TEST(MalForumClientTest, AScrapeStopsAtItsBoundsWithWhatItRead) {
  testing::PausedTime time;
  {
    FakeForum forum({30, 30, 30});
    quil::testing::LogCapture logs("quil::signals::mal_forum");
    auto scraped = forum.client(time, ScrapeLimits{.max_requests = 40}).scrape_anime_forum(52991);
    ASSERT_TRUE(scraped);
    ASSERT_EQ(scraped->size(), 2u);
    EXPECT_EQ((*scraped)[1].second.size(), 18u);  // 9 pages of the second topic
    EXPECT_EQ(forum.server.requests().size(), 40u);
    EXPECT_TRUE(logs.has("warning [mal_forum] mal_id=52991 scrape stopped: at most 40 page requests")) << logs.text();
  }
  {
    FakeForum forum({2, 2, 2, 2});
    auto scraped = forum.client(time, ScrapeLimits{.max_topics = 2}).scrape_anime_forum(52991);
    ASSERT_TRUE(scraped);
    EXPECT_EQ(scraped->size(), 2u);
    EXPECT_EQ(forum.server.requests().size(), 5u);
  }
  {
    // Every pause is 1.2 s of the clock: 60 s hold the index and 49 pages.
    FakeForum forum({30, 30});
    auto scraped = forum.client(time, ScrapeLimits{.max_time = std::chrono::seconds(60)}).scrape_anime_forum(52991);
    ASSERT_TRUE(scraped);
    EXPECT_EQ(forum.server.requests().size(), 50u);
  }
  {
    FakeForum forum({30});
    auto scraped = forum.client(time, ScrapeLimits{.max_bytes = 1}).scrape_anime_forum(52991);
    ASSERT_TRUE(scraped);
    EXPECT_TRUE(scraped->empty());  // the index alone spent the bytes
    EXPECT_EQ(forum.server.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace quil::signals
