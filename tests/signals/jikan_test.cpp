// The Jikan client against a loopback fake of the v4 API: the exact
// requests, the pause before each, the Japanese fallback of the search,
// the conversions and each failure.
#include <gtest/gtest.h>

#include "signals/jikan.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "signals/fixtures.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using namespace std::chrono_literals;

MalClient jikan_at(const FakeHttpServer& fake, testing::PausedTime& time) {
  return MalClient(MalClientOptions{.address = SourceAddress::at(fake.url() + "/v4"), .sleep = time.sleeper()});
}

constexpr const char* kFrierenHit =
    R"({"data":[{"mal_id":52991,"title":"Sousou no Frieren","title_english":"Frieren: Beyond Journey's End",)"
    R"("url":"https://myanimelist.net/anime/52991","score":9.3,"members":1000000,)"
    R"("images":{"jpg":{"image_url":"small.jpg","large_image_url":"large.jpg"}}}]})";

TEST(JikanClientTest, TheSearchSendsTheEncodedTitleAfterItsPause) {
  FakeHttpServer fake;
  fake.on("GET", "/v4/anime", FakeResponse{.body = R"({"data":[]})"});
  testing::PausedTime time;
  const MalClient client = jikan_at(fake, time);
  const std::pair<const char*, const char*> cases[] = {
      {"a b+c&d~", "/v4/anime?q=a+b%2bc%26d~&limit=3"},
      {"葬送", "/v4/anime?q=%e8%91%ac%e9%80%81&limit=3"},
  };
  for (const auto& [title, target] : cases) ASSERT_TRUE(client.call_jikan_search(title));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].target, cases[i].second);
    EXPECT_EQ(requests[i].header("User-Agent"), "Quil/0.1 (overseas-sentinel)");
  }
  EXPECT_EQ(time.waits(), (std::vector<std::chrono::milliseconds>{350ms, 350ms}));
}

TEST(JikanClientTest, AnEmptySearchFallsBackToTheJapaneseTitleOnce) {
  FakeHttpServer fake;
  fake.on("GET", "/v4/anime", [](const FakeRequest& r) {
    return FakeResponse{.body = r.param("q") == "葬送のフリーレン" ? kFrierenHit : R"({"data":[]})"};
  });
  testing::PausedTime time;
  const MalClient client = jikan_at(fake, time);
  quil::testing::LogCapture logs("quil::signals::mal");
  auto hits = client.search_anime(" Frieren\xE3\x80\x80");  // blanks around, U+3000 included
  ASSERT_TRUE(hits) << hits.error().text;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests().at(0).target, "/v4/anime?q=+Frieren%e3%80%80&limit=3");  // sent unchanged
  EXPECT_TRUE(logs.has("info [mal] 0件 fallback: en=' Frieren\xE3\x80\x80' → jp='葬送のフリーレン'")) << logs.text();
  EXPECT_EQ(time.waits().size(), 2u);

  // Another letter case is no table name: one request, nothing logged.
  quil::testing::LogCapture quiet("quil::signals::mal");
  auto other = client.search_anime("frieren");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_TRUE(quiet.lines().empty());

  // A title that finds hits at once is searched once, table name or not.
  FakeHttpServer found;
  found.on("GET", "/v4/anime", FakeResponse{.body = kFrierenHit});
  ASSERT_TRUE(jikan_at(found, time).search_anime("Frieren"));
  EXPECT_EQ(found.requests().size(), 1u);
}

TEST(JikanClientTest, PerIdListsConvertWithTheirDefaultsAndCuts) {
  FakeHttpServer fake;
  const std::string excerpt = std::string(499, 'e') + "あい";  // 501 characters
  fake.on("GET", "/v4/anime/52991/news",
          FakeResponse{.body = R"({"data":[{"title":"T","url":"U","date":"2024-01-01T00:00:00+00:00","excerpt":")" +
                               excerpt + R"("},{}]})"});
  fake.on("GET", "/v4/anime/52991/forum",
          FakeResponse{.body = R"({"data":[{"title":"Ep 1","url":"F","comments":12,"last_comment":{"url":"L"}},{}]})"});
  fake.on("GET", "/v4/anime/52991/reviews",
          FakeResponse{.body = R"({"data":[{"user":{"username":"u"},"review":"good","url":"R"}]})"});
  fake.on("GET", "/v4/anime/52991/recommendations",
          FakeResponse{.body = R"({"data":[{"entry":{"mal_id":5,"title":"X","url":"XU"}}]})"});
  fake.on("GET", "/v4/anime/52991/statistics",
          FakeResponse{.body = R"({"data":{"watching":10,"completed":null,"scores":null}})"});
  testing::PausedTime time;
  const MalClient client = jikan_at(fake, time);
  auto news = client.fetch_news(52991);
  ASSERT_TRUE(news) << news.error().text;
  EXPECT_EQ(news->at(0).excerpt, std::string(499, 'e') + "あ");
  EXPECT_EQ(news->at(1), MalNews{});
  auto forum = client.fetch_forum(52991);
  ASSERT_TRUE(forum) << forum.error().text;
  EXPECT_EQ(forum->at(0).last_comment, "");
  EXPECT_EQ(forum->at(0).last_comment_url, "L");
  EXPECT_EQ(record_json(forum->at(1)).dump(),
            R"({"comments_count":0,"last_comment":"","last_comment_url":null,"title":"","url":""})");
  auto reviews = client.fetch_reviews(52991);
  ASSERT_TRUE(reviews);
  EXPECT_EQ(reviews->at(0).score, 0);
  EXPECT_EQ(reviews->at(0).reactions_overall, 0);
  auto recs = client.fetch_recommendations(52991);
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->at(0).votes, 0);
  auto stats = client.fetch_statistics(52991);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(record_json(*stats).dump(),
            R"({"completed":0,"dropped":0,"on_hold":0,"plan_to_watch":0,"scores":[],"total":0,"watching":10})");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].target, "/v4/anime/52991/forum?filter=all");
  EXPECT_EQ(time.waits().size(), 5u);
}

TEST(JikanClientTest, HitsKeepTheirImageRuleAndNulls) {
  FakeHttpServer fake;
  fake.on("GET", "/v4/anime", FakeResponse{.body = R"({"data":[
      {"mal_id":1,"title":"A","url":"UA","images":{"jpg":{"image_url":"small.jpg","large_image_url":null}}},
      {"mal_id":2,"title":"B","url":"UB","images":{"jpg":null}},
      {"mal_id":3,"title":"C","url":"UC","images":{"jpg":{"image_url":"s","large_image_url":"l"}},"score":8,"members":5}]})"});
  testing::PausedTime time;
  auto hits = jikan_at(fake, time).call_jikan_search("x");
  ASSERT_TRUE(hits) << hits.error().text;
  EXPECT_EQ(hits->at(0).image_url, "small.jpg");
  EXPECT_EQ(hits->at(2).image_url, "l");
  EXPECT_EQ(hits->at(2).score, 8.0);  // a number member takes an integer too
  EXPECT_EQ(record_json(hits->at(1)).dump(),
            R"({"image_url":null,"mal_id":2,"members":null,"score":null,"title":"B","title_english":null,"url":"UB"})");
}

struct JikanFailure {
  const char* what;
  int status;
  const char* body;
  const char* error;  // the whole text, or its start
};

TEST(JikanClientTest, FailuresCarryTheOperationsWord) {
  const JikanFailure cases[] = {
      {"a rate limit", 429, "{}", "jikan search HTTP 429 Too Many Requests"},
      {"not found", 404, "{}", "jikan search HTTP 404 Not Found"},
      {"no data", 200, R"({"pagination":{}})", "jikan search parse: missing field `data`"},
      {"null data", 200, R"({"data":null})", "jikan search parse: invalid type: null, expected a sequence at data"},
      {"a hit without url", 200, R"({"data":[{"mal_id":1,"title":"A"}]})",
       "jikan search parse: missing field `url` at data[0]"},
      {"members as a float", 200, R"({"data":[{"mal_id":1,"title":"A","url":"U","members":1.5}]})",
       "jikan search parse: invalid type: floating point `1.5`, expected i64 at data[0].members"},
      {"a title of the wrong type", 200, R"({"data":[{"mal_id":1,"title":"A","url":"U","title_english":7}]})",
       "jikan search parse: invalid type: integer `7`, expected a string at data[0].title_english"},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    fake.on("GET", "/v4/anime", FakeResponse{.status = c.status, .body = c.body});
    testing::PausedTime time;
    auto hits = jikan_at(fake, time).search_anime("Frieren");  // a table name: an error is never retried
    ASSERT_FALSE(hits) << c.what;
    EXPECT_EQ(hits.error().text, c.error) << c.what;
    EXPECT_EQ(fake.requests().size(), 1u) << c.what;
  }
  FakeHttpServer fake;
  fake.on("GET", "/v4/anime/1/reviews", FakeResponse{.body = R"({"data":[{"score":5}]})"});
  fake.on("GET", "/v4/anime/1/recommendations", FakeResponse{.body = R"({"data":[{"entry":{"mal_id":1,"url":"u"}}]})"});
  testing::PausedTime time;
  const MalClient client = jikan_at(fake, time);
  EXPECT_EQ(client.fetch_reviews(1).error().text, "jikan reviews parse: missing field `user` at data[0]");
  EXPECT_EQ(client.fetch_recommendations(1).error().text,
            "jikan recommendations parse: missing field `title` at data[0].entry");
  EXPECT_EQ(client.fetch_statistics(1).error().text, "jikan statistics HTTP 404 Not Found");
  EXPECT_EQ(client.fetch_statistics(1).error().kind, ErrorKind::ServiceFailed);
}

}  // namespace
}  // namespace quil::signals
