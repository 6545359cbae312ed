// The Reddit client against loopback fakes of Reddit's web site and OAuth
// API: where the bearer token goes (and where it never goes), the token's
// life, search paging, the comment sample and its permalinks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "signals/fixtures.hpp"
#include "signals/reddit.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "util/base64.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using namespace std::chrono_literals;

std::string rd_post(int i, std::string_view extra = "") {
  return fmt::format(R"({{"kind":"t3","data":{{"subreddit":"anime","title":"Post {0}","selftext":"Body of post {0}",)"
                     R"("permalink":"/r/anime/comments/p{0}/post_{0}/","score":{0},"created_utc":1700000000.5,"author":"u{0}"{1}}}}})",
                     i, extra);
}

std::string rd_listing(int first, int count, std::optional<std::string_view> after) {
  std::string children;
  for (int i = first; i < first + count; ++i) children += (children.empty() ? "" : ",") + rd_post(i);
  return fmt::format(R"({{"kind":"Listing","data":{{"children":[{}],"after":{}}}}})", children,
                     after ? fmt::format("\"{}\"", *after) : "null");
}

// A comment page: the post's listing, then the given comment entries.
std::string rd_comment_page(std::string_view comments) {
  return fmt::format(R"([{{"kind":"Listing","data":{{"children":[{{"kind":"t3","data":{{"title":"Frieren ep 1",)"
                     R"("subreddit":"anime","name":"t3_abc"}}}}]}}}},{{"kind":"Listing","data":{{"children":[{}]}}}}])",
                     comments);
}

std::string rd_comment(std::string_view id, std::string_view body, std::string_view extra = "") {
  return fmt::format(R"({{"kind":"t1","data":{{"body":"{1}","author":"a_{0}","score":3,"permalink":"/r/anime/comments/abc/t/{0}/"{2}}}}})",
                     id, body, extra);
}

struct RedditFakes {
  FakeHttpServer web;
  FakeHttpServer oauth;
  testing::PausedTime time;
  std::atomic<int> tokens{0};
  int64_t expires_in = 3600;

  RedditFakes() {
    web.on("POST", "/api/v1/access_token", [this](const FakeRequest&) {
      const int n = ++tokens;
      return FakeResponse{.body = fmt::format(R"({{"access_token":"tok-{}","token_type":"bearer","expires_in":{}}})", n, expires_in)};
    });
  }

  RedditClient client(bool oauth_mode) {
    RedditOptions options{.web = SourceAddress::at(web.url()),
                          .oauth = SourceAddress::at(oauth.url()),
                          .permalink_base = "https://reddit.com",
                          .sleep = time.sleeper(),
                          .now = time.clock()};
    if (oauth_mode) {
      options.client_id = "app-id";
      options.client_secret = "app-secret";
    }
    return RedditClient(std::move(options));
  }
};

bool rd_any_bearer(const FakeHttpServer& fake) {
  for (const FakeRequest& r : fake.requests()) {
    if (r.header("Authorization").value_or("").starts_with("Bearer")) return true;
  }
  return false;
}

TEST(RedditClientTest, TheBearerGoesToTheOAuthHostAndNowhereElse) {
  RedditFakes fakes;
  FakeHttpServer elsewhere;  // a host a reply or a caller might name
  elsewhere.on("GET", "/r/x/comments/1.json", FakeResponse{.body = rd_comment_page(rd_comment("c1", "Hello from elsewhere"))});
  fakes.oauth.on("GET", "/search", FakeResponse{.body = rd_listing(1, 1, std::nullopt)});
  fakes.web.on("GET", "/r/anime/comments/abc/t.json", FakeResponse{.body = rd_comment_page(rd_comment("c2", "Hello from Reddit"))});
  quil::testing::ScopedEnv env;
  env.set("QUIL_OUTBOUND_ALLOW_HOSTS", fmt::format("127.0.0.1:{}", elsewhere.port()));
  const RedditClient client = fakes.client(true);

  auto found = client.search_with_options("frieren", "all", 10, std::nullopt);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(fakes.oauth.requests().size(), 1u);
  EXPECT_EQ(fakes.oauth.requests()[0].header("Authorization"), "Bearer tok-1");
  const FakeRequest token = fakes.web.requests().at(0);
  EXPECT_EQ(token.header("Authorization"), "Basic " + util::base64_encode("app-id:app-secret"));
  EXPECT_EQ(token.body, "grant_type=client_credentials");

  // A permalink that does not start with "/" would put another host into
  // the address: refused before any request.
  for (const char* bad : {"@evil.host/x", "evil.host/r/x"}) {
    auto sample = client.fetch_comments(bad);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().text, "reddit comments request error: permalink must start with \"/\"");
    EXPECT_EQ(sample.error().kind, ErrorKind::InvalidInput);
    auto tree = client.fetch_comments_full(bad, 500);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().text, "fetch_comments_full request: permalink must start with \"/\"");
  }
  EXPECT_EQ(fakes.web.requests().size(), 1u);

  // An absolute permalink on another host is read through the outbound
  // guard, without the token; one on Reddit's site from the web base.
  const std::string foreign = elsewhere.url() + "/r/x/comments/1/";
  auto sample = client.fetch_comments(foreign);
  ASSERT_TRUE(sample) << sample.error().text;
  ASSERT_EQ(sample->size(), 1u);
  EXPECT_EQ((*sample)[0].body, "Hello from elsewhere");
  auto tree = client.fetch_comments_full(foreign, 500);
  ASSERT_TRUE(tree) << tree.error().text;
  ASSERT_TRUE(client.fetch_comments_full("https://reddit.com/r/anime/comments/abc/t/", 500));
  ASSERT_TRUE(client.fetch_comments("/r/anime/comments/abc/t"));
  const auto far = elsewhere.requests();
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0].target, "/r/x/comments/1.json?limit=50&sort=top&depth=1");
  EXPECT_EQ(far[1].target, "/r/x/comments/1.json?limit=500&sort=top&depth=10");
  EXPECT_FALSE(far[0].header("Authorization"));
  EXPECT_FALSE(far[1].header("Authorization"));
  const auto web = fakes.web.requests();
  ASSERT_EQ(web.size(), 3u);
  EXPECT_EQ(web[1].target, "/r/anime/comments/abc/t.json?limit=500&sort=top&depth=10");
  EXPECT_EQ(web[2].target, "/r/anime/comments/abc/t.json?limit=50&sort=top&depth=1");
  EXPECT_FALSE(rd_any_bearer(fakes.web));
  EXPECT_FALSE(rd_any_bearer(elsewhere));

  // Without QUIL_OUTBOUND_ALLOW_HOSTS the guard keeps loopback out.
  env.unset("QUIL_OUTBOUND_ALLOW_HOSTS");
  auto refused = client.fetch_comments(foreign);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("reddit comments request error: address refused")) << refused.error().text;
  EXPECT_EQ(elsewhere.requests().size(), 2u);
}

TEST(RedditClientTest, ARefusedTokenIsForgottenAndTheNextOperationGetsANewOne) {
  RedditFakes fakes;
  fakes.oauth.on("GET", "/search", [](const FakeRequest& r) {
    if (r.header("Authorization") == "Bearer tok-1") return FakeResponse{.status = 401, .body = R"({"error":401})"};
    return FakeResponse{.body = rd_listing(1, 2, std::nullopt)};
  });
  const RedditClient client = fakes.client(true);
  auto first = client.search_with_options("x", "all", 100, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "reddit HTTP 401 Unauthorized");
  EXPECT_EQ(first.error().kind, ErrorKind::KeyRefused);
  auto second = client.search_with_options("x", "all", 100, std::nullopt);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->hits.size(), 2u);
  ASSERT_TRUE(client.search_with_options("x", "all", 100, std::nullopt));
  EXPECT_EQ(fakes.tokens.load(), 2);  // the third reuses tok-2
  const auto sent = fakes.oauth.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer tok-2");
}

TEST(RedditClientTest, ATokenIsKeptWhileItLivesMoreThanTenMinutes) {
  RedditFakes fakes;
  fakes.oauth.on("GET", "/search", FakeResponse{.body = rd_listing(1, 1, std::nullopt)});
  const RedditClient client = fakes.client(true);
  ASSERT_TRUE(client.search_with_options("x", "all", 1, std::nullopt));
  fakes.time.advance(2999s);  // now + 600 is still before the expiry
  ASSERT_TRUE(client.search_with_options("x", "all", 1, std::nullopt));
  EXPECT_EQ(fakes.tokens.load(), 1);
  fakes.time.advance(1s);
  ASSERT_TRUE(client.search_with_options("x", "all", 1, std::nullopt));
  EXPECT_EQ(fakes.tokens.load(), 2);

  RedditFakes brief;
  brief.expires_in = 600;
  brief.oauth.on("GET", "/search", FakeResponse{.body = rd_listing(1, 1, std::nullopt)});
  const RedditClient short_lived = brief.client(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(short_lived.search_with_options("x", "all", 1, std::nullopt));
  EXPECT_EQ(brief.tokens.load(), 3);
}

TEST(RedditClientTest, AFailedTokenRequestFallsBackToThePublicPagesEachTime) {
  RedditFakes fakes;
  fakes.web.on("POST", "/api/v1/access_token", [&](const FakeRequest&) {
    ++fakes.tokens;
    return FakeResponse{.status = 401, .body = R"({"message":"Unauthorized"})"};
  });
  fakes.web.on("GET", "/search.json", FakeResponse{.body = rd_listing(1, 1, std::nullopt)});
  const RedditClient client = fakes.client(true);
  quil::testing::LogCapture logs("quil::signals::reddit");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.search_with_options("x", "all", 1, std::nullopt));
  EXPECT_EQ(fakes.tokens.load(), 2);
  EXPECT_TRUE(fakes.oauth.requests().empty());
  for (const FakeRequest& r : fakes.web.requests()) {
    if (r.method == "GET") {
      EXPECT_FALSE(r.header("Authorization"));
    }
  }
  size_t warnings = 0;
  for (const std::string& line : logs.lines()) warnings += line == "warning reddit token HTTP 401 Unauthorized";
  EXPECT_EQ(warnings, 2u);
}

TEST(RedditClientTest, OnlyBothCredentialsTogetherSwitchOAuthOn) {
  quil::testing::LogCapture logs("quil::signals::reddit");
  const std::pair<std::optional<std::string>, std::optional<std::string>> halves[] = {
      {"id", std::nullopt}, {"id", ""}, {std::nullopt, "secret"}};
  for (const auto& [id, secret] : halves) {
    EXPECT_FALSE(RedditClient(RedditOptions{.client_id = id, .client_secret = secret}).oauth_enabled());
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(RedditClient(RedditOptions{.client_id = "id", .client_secret = "s"}).oauth_enabled());
  EXPECT_TRUE(logs.has("info RedditClient: OAuth2 enabled (600 req/min)")) << logs.text();
}

TEST(RedditClientTest, TheSearchPagesThroughAfterUntilTheCap) {
  RedditFakes fakes;
  fakes.web.on("GET", "/search.json", [](const FakeRequest& r) {
    const auto after = r.param("after");
    if (!after) return FakeResponse{.body = rd_listing(0, 100, "t3_p2")};
    if (after == "t3_p2") return FakeResponse{.body = rd_listing(100, 100, "t3_p3")};
    return FakeResponse{.body = rd_listing(200, 30, std::nullopt)};
  });
  const RedditClient client = fakes.client(false);
  auto all = client.search_historical("Frieren ~ & 葬送", 500);
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->size(), 230u);
  const auto sent = fakes.web.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/search.json?q=Frieren+~+%26+%e8%91%ac%e9%80%81&sort=relevance&t=all&limit=100&restrict_sr=0");
  EXPECT_EQ(sent[1].target, sent[0].target + "&after=t3_p2");
  EXPECT_EQ(sent[2].target, sent[0].target + "&after=t3_p3");
  EXPECT_EQ(fakes.time.waits(), (std::vector<std::chrono::milliseconds>{300ms, 300ms}));

  const RedditHit& first = all->front();
  EXPECT_EQ(first.permalink, "https://reddit.com/r/anime/comments/p0/post_0/");
  EXPECT_EQ(first.language, "en");
  EXPECT_EQ(record_json(first).dump(),
            R"({"author":"u0","created_utc":1700000000.5,"language":"en","permalink":"https://reddit.com/r/anime/comments/p0/post_0/",)"
            R"("score":0,"selftext":"Body of post 0","subreddit":"anime","title":"Post 0"})");

  auto capped = client.search_historical("x", 150);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 150u);
  EXPECT_EQ(fakes.web.requests().size(), 5u);

  // Limits: 0 asks for 1, above 100 for 100; an empty cursor is not sent.
  ASSERT_TRUE(client.search_with_options("x", "week", 0, ""));
  ASSERT_TRUE(client.search_with_options("x", "week", 250, std::nullopt));
  EXPECT_EQ(fakes.web.requests()[5].target, "/search.json?q=x&sort=relevance&t=week&limit=1&restrict_sr=0");
  EXPECT_EQ(fakes.web.requests()[6].target, "/search.json?q=x&sort=relevance&t=week&limit=100&restrict_sr=0");
  // A cursor or window that could change the address is refused.
  auto bad = client.search_with_options("x", "all", 10, "t3_a&limit=1000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
  EXPECT_FALSE(client.search_with_options("x", "all&x=1", 10, std::nullopt));
  EXPECT_EQ(fakes.web.requests().size(), 7u);
}

TEST(RedditClientTest, AFailedPageOrPostFailsTheWholeSearch) {
  RedditFakes fakes;
  fakes.web.on("GET", "/search.json", [](const FakeRequest& r) {
    if (!r.param("after")) return FakeResponse{.body = rd_listing(0, 100, "t3_p2")};
    if (r.param("after") == "t3_p2") return FakeResponse{.body = rd_listing(100, 100, "t3_p3")};
    return FakeResponse{.status = 503};
  });
  const RedditClient client = fakes.client(false);
  auto failed = client.search_historical("x", 500);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "reddit HTTP 503 Service Unavailable");

  const std::pair<std::string, std::string> pages[] = {
      {rd_listing(0, 0, std::nullopt), ""},
      {R"({"data":{"children":[{"data":{"subreddit":"a","title":"t","permalink":"/p","score":1.5}}]}})",
       "reddit JSON parse: invalid type: floating point `1.5`, expected i64 at data.children[0].data.score"},
      {R"({"data":{"children":[{"data":{"subreddit":"a","permalink":"/p"}}]}})",
       "reddit JSON parse: missing field `title` at data.children[0].data"},
      {R"({"data":{"children":[{"data":{"subreddit":"a","title":null,"permalink":"/p"}}]}})",
       "reddit JSON parse: invalid type: null, expected a string at data.children[0].data.title"},
  };
  for (const auto& [body, error] : pages) {
    fakes.web.on("GET", "/search.json", FakeResponse{.body = body});
    auto page = client.search_with_options("x", "all", 5, std::nullopt);
    if (error.empty()) {
      ASSERT_TRUE(page) << page.error().text;
      EXPECT_TRUE(page->hits.empty());
      EXPECT_FALSE(page->after);
    } else {
      ASSERT_FALSE(page) << body;
      EXPECT_EQ(page.error().text, error);
    }
  }
  // A post without selftext and author, and a permalink without its "/".
  fakes.web.on("GET", "/search.json",
               FakeResponse{.body = R"({"data":{"children":[{"data":{"subreddit":"a","title":"t","permalink":"r/a/1"}}]}})"});
  auto bare = client.search_with_options("x", "all", 5, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->hits.at(0).selftext, "");
  EXPECT_EQ(bare->hits.at(0).author, "[deleted]");
  EXPECT_EQ(bare->hits.at(0).permalink, "https://reddit.com/r/a/1");
  EXPECT_FALSE(bare->hits.at(0).language);  // "t " is too short
}

TEST(RedditClientTest, TheCommentSampleSkipsWhatIsNoComment) {
  RedditFakes fakes;
  std::string comments = rd_comment("gone", "[removed]") + "," + rd_comment("bot", "Rules apply here", "") + "," +
                         R"({"kind":"more","data":{"children":["x1","x2"]}})";
  comments.replace(comments.find("a_bot"), 5, "AutoModerator");
  for (int i = 0; i < 35; ++i) comments += "," + rd_comment(fmt::format("c{}", i), fmt::format("Comment number {}", i));
  fakes.web.on("GET", "/r/anime/comments/abc/t.json", FakeResponse{.body = rd_comment_page(comments)});
  const RedditClient client = fakes.client(false);
  auto sample = client.fetch_comments("/r/anime/comments/abc/t///");
  ASSERT_TRUE(sample) << sample.error().text;
  ASSERT_EQ(sample->size(), 30u);
  const RedditComment& c = sample->front();
  EXPECT_EQ(c.body, "Comment number 0");
  EXPECT_EQ(c.author, "a_c0");
  EXPECT_EQ(c.score, 3);
  EXPECT_EQ(c.permalink, "https://reddit.com/r/anime/comments/abc/t/c0/");
  EXPECT_EQ(c.parent_post_title, "Frieren ep 1");
  EXPECT_EQ(c.subreddit, "anime");
  EXPECT_EQ(c.language, std::nullopt);  // too few words to name a language
  EXPECT_EQ(record_json(c).dump(),
            R"({"author":"a_c0","body":"Comment number 0","language":null,"parent_post_title":"Frieren ep 1",)"
            R"("permalink":"https://reddit.com/r/anime/comments/abc/t/c0/","score":3,"subreddit":"anime"})");
  EXPECT_EQ(fakes.web.requests().at(0).target, "/r/anime/comments/abc/t.json?limit=50&sort=top&depth=1");

  const std::pair<const char*, const char*> bodies[] = {
      {"{}", "reddit comments JSON parse: expected a JSON array"},
      {"[1,", nullptr},
  };
  for (const auto& [body, error] : bodies) {
    fakes.web.on("GET", "/r/anime/comments/abc/t.json", FakeResponse{.body = body});
    auto bad = client.fetch_comments("/r/anime/comments/abc/t");
    ASSERT_FALSE(bad);
    if (error != nullptr) {
      EXPECT_EQ(bad.error().text, error);
    }
    EXPECT_TRUE(bad.error().text.starts_with("reddit comments JSON parse: ")) << bad.error().text;
  }
  fakes.web.on("GET", "/r/anime/comments/abc/t.json", FakeResponse{.body = "[]"});
  auto none = client.fetch_comments("/r/anime/comments/abc/t");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}


TEST(RedditClientTest, TheFullTreeWalksRepliesAndFetchesFoldedCommentsInChunks) {
  RedditFakes fakes;
  // A removed comment whose reply stands, a stickied one, a bot, and 250
  // folded ids; below them a chain 22 replies deep.
  std::string deep = rd_comment("d21", "Too deep to be read");
  for (int depth = 20; depth >= 0; --depth) {
    deep = rd_comment(fmt::format("d{}", depth), fmt::format("Reply at depth {}", depth),
                      fmt::format(R"(,"replies":{{"data":{{"children":[{}]}}}})", deep));
  }
  std::string more;
  for (int i = 0; i < 250; ++i) more += fmt::format("{}\"m{}\"", i ? "," : "", i);
  std::string top = rd_comment("gone", "[removed]", R"(,"replies":{"data":{"children":[)" + rd_comment("kept", "The reply stays") + "]}}") +
                    "," + rd_comment("pin", "Read the rules first", R"(,"stickied":true)") + "," +
                    R"({"kind":"more","data":{"children":[]}},{"kind":"more","data":{"children":[)" + more + "]}}," + deep;
  fakes.web.on("GET", "/r/anime/comments/abc/t.json", FakeResponse{.body = rd_comment_page(top)});
  fakes.web.on("GET", "/api/morechildren", [](const FakeRequest& r) {
    const std::string ids = r.param("children").value_or("");
    const std::string first = ids.substr(0, ids.find(','));
    if (first == "m100") return FakeResponse{.status = 500};
    return FakeResponse{.body = R"({"json":{"data":{"things":[)" + rd_comment(first, "Folded " + first) + "]}}}"};
  });
  const RedditClient client = fakes.client(false);
  quil::testing::LogCapture logs("quil::signals::reddit");
  auto tree = client.fetch_comments_full("/r/anime/comments/abc/t/", 500);
  ASSERT_TRUE(tree) << tree.error().text;

  std::vector<std::string> bodies;
  for (const RedditComment& c : *tree) bodies.push_back(c.body);
  ASSERT_EQ(bodies.size(), 1u + 21u + 2u);  // the reply, depths 0 to 20, two chunks
  EXPECT_EQ(bodies.front(), "The reply stays");
  EXPECT_EQ(bodies[1], "Reply at depth 0");
  EXPECT_EQ(bodies[21], "Reply at depth 20");
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "Too deep to be read"), 0);
  EXPECT_EQ(bodies[22], "Folded m0");
  EXPECT_EQ(bodies[23], "Folded m200");
  EXPECT_EQ(tree->front().parent_post_title, "Frieren ep 1");

  const auto sent = fakes.web.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/r/anime/comments/abc/t.json?limit=500&sort=top&depth=10");
  std::vector<size_t> chunk_sizes;
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].param("link_id"), "t3_abc");
    EXPECT_EQ(sent[i].param("depth"), "10");
    const std::string ids = sent[i].param("children").value_or("");
    chunk_sizes.push_back(static_cast<size_t>(std::count(ids.begin(), ids.end(), ',')) + 1);
  }
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(fakes.time.waits(), (std::vector<std::chrono::milliseconds>{300ms, 300ms, 300ms}));
  EXPECT_TRUE(logs.has("warning fetch_morechildren chunk failed: morechildren HTTP 500 Internal Server Error")) << logs.text();

  // A cap stops the walk and the chunks.
  auto capped = client.fetch_comments_full("/r/anime/comments/abc/t", 5);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 5u);
  EXPECT_EQ(fakes.web.requests().size(), 5u);
}

TEST(RedditClientTest, ASubredditCrawlTakesEachPostOnceAcrossItsWalks) {
  RedditFakes fakes;
  for (const char* sort : {"top", "controversial", "new", "hot", "rising"}) {
    fakes.web.on("GET", fmt::format("/r/anime/{}.json", sort), [sort](const FakeRequest& r) {
      if (std::string_view(sort) == "hot" && r.param("after")) return FakeResponse{.status = 503};
      if (std::string_view(sort) == "hot") return FakeResponse{.body = rd_listing(500, 2, "t3_next")};
      return FakeResponse{.body = rd_listing(0, 3, std::nullopt)};
    });
  }
  const RedditClient client = fakes.client(false);
  quil::testing::LogCapture logs("quil::signals::reddit");
  const std::vector<RedditHit> posts = client.crawl_subreddit_full("anime", 5000);
  EXPECT_EQ(posts.size(), 3u);  // the failed walk gives nothing
  const auto sent = fakes.web.requests();
  ASSERT_EQ(sent.size(), 16u);  // 15 walks, the hot walk's second page
  EXPECT_EQ(sent[0].target, "/r/anime/top.json?limit=100&t=hour");
  EXPECT_EQ(sent[12].target, "/r/anime/new.json?limit=100");
  EXPECT_EQ(sent[14].target, "/r/anime/hot.json?limit=100&after=t3_next");
  EXPECT_TRUE(logs.has("warning reddit listing sort=hot t=: reddit listing HTTP 503 Service Unavailable")) << logs.text();

  for (const char* bad : {"a", "anime/../api", "anime?x=1", "name_far_too_long_for_reddit"}) {
    EXPECT_TRUE(client.crawl_subreddit_full(bad, 10).empty());
    auto listing = client.fetch_subreddit_listing(bad, "top", "all", 10);
    ASSERT_FALSE(listing) << bad;
    EXPECT_EQ(listing.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_FALSE(client.fetch_subreddit_listing("anime", "top&x=1", "all", 10));
  EXPECT_EQ(fakes.web.requests().size(), 16u);
}

}  // namespace
}  // namespace quil::signals
