// The one fetch every source uses: replies cut short, replies past the
// size limit, invalid UTF-8, a base address refused, and a hostile 10 MB
// page that every reader still gets through.
#include <gtest/gtest.h>

#include "signals/ann.hpp"
#include "signals/animesuki.hpp"
#include "signals/fixtures.hpp"
#include "signals/google_news.hpp"
#include "signals/mal_forum.hpp"
#include "signals/web_search.hpp"
#include "signals/amiami.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::RawHttpServer;

TEST(SourceFetchTest, AReplyCutShortIsABodyThatCouldNotBeRead) {
  RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n<html>too short",
                    /*reset_after_reply=*/true);
  auto hits = AnnClient(AnnOptions{.address = SourceAddress::at(cut.url())}).search("x");
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().text.starts_with("ann body: ")) << hits.error().text;
  EXPECT_EQ(hits.error().kind, ErrorKind::ServiceFailed);
}

TEST(SourceFetchTest, AReplyPastTheLimitStopsBeingRead) {
  FakeHttpServer fake;
  fake.on("GET", "/big", FakeResponse{.body = std::string(5000, 'x'), .content_type = "text/html"});
  const SourceEndpoint endpoint(SourceAddress::at(fake.url()), SourceHttp::own(15, kApiUserAgent), 1000);
  auto page = endpoint.get("/big");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().step, FetchError::Step::Body);
  EXPECT_EQ(page.error().text, "reply larger than 1000 bytes");
  EXPECT_EQ(source_error(page.error(), StepTexts{.send = "s {}", .status = "h {}", .body = "ann body: {}"}).text,
            "ann body: reply larger than 1000 bytes");
}

TEST(SourceFetchTest, InvalidUtf8IsReplacedAndTheUserAgentGoesFirst) {
  FakeHttpServer fake;
  fake.on("GET", "/p", FakeResponse{.body = "ok \xFF\xFE end", .content_type = "text/html"});
  const SourceEndpoint endpoint(SourceAddress::at(fake.url() + "/"), SourceHttp::own(15, kApiUserAgent));
  auto page = endpoint.get("/p", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(fake.requests().at(0).target, "/p");
  EXPECT_EQ(fake.requests().at(0).header("User-Agent"), kApiUserAgent);
  EXPECT_EQ(fake.requests().at(0).header("Accept"), "text/html");
}

TEST(SourceFetchTest, AnUnusableBaseAddressFailsEveryRequestWithoutSending) {
  quil::testing::ScopedEnv env;
  env.set("QUIL_ANN_BASE_URL", "http://ann.example.com");
  const AnnClient client;
  auto hits = client.search("x");
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().text, "ann request: QUIL_ANN_BASE_URL must be an https URL, or an http URL on a loopback address");
  EXPECT_EQ(hits.error().kind, ErrorKind::Other);
}

TEST(SourceFetchTest, NothingListeningIsARequestFailure) {
  std::string closed_url;
  {
    FakeHttpServer closed;
    closed_url = closed.url();
  }
  auto hits = GoogleNewsClient(GoogleNewsOptions{.address = SourceAddress::at(closed_url)}).search("x", "en");
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().text.starts_with("google news request error: ")) << hits.error().text;
  EXPECT_EQ(hits.error().kind, ErrorKind::Network);
}

// A 10 MB page of openings that never close, as a broken or hostile site
// might send: every reader answers (the patterns run in linear time), with
// no more than its cap of hits.
TEST(SourceFetchTest, ATenMegabytePageIsReadWithinTheReadersBounds) {
  const size_t size = size_t{10} << 20;
  std::string hostile;
  hostile.reserve(size + 64);
  const std::string_view unit = R"(<a href="/news/x"><h3>H</h3></a><li id="post_1"><item><a class="result__a" href="/r"><div class="forum-topic-message message" )";
  while (hostile.size() < size) hostile += unit;
  FakeHttpServer fake;
  fake.on("GET", "/news/", FakeResponse{.body = hostile, .content_type = "text/html"});
  auto hits = AnnClient(AnnOptions{.address = SourceAddress::at(fake.url())}).search("x");
  ASSERT_TRUE(hits) << hits.error().text;
  EXPECT_EQ(hits->size(), 25u);
  EXPECT_TRUE(animesuki::parse_results(hostile, "https://x").empty());
  EXPECT_TRUE(parse_rss(hostile, "en").empty());
  EXPECT_TRUE(parse_ddg_results(hostile, 10).empty());
  EXPECT_TRUE(amiami::parse_search(hostile, "https://x").empty());
  EXPECT_TRUE(parse_topic_posts(hostile, 1).posts.empty());
  EXPECT_TRUE(parse_forum_index(hostile, "https://x").empty());
}

}  // namespace
}  // namespace quil::signals
