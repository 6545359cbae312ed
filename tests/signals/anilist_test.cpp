// The AniList client against a loopback fake of its GraphQL endpoint: what
// each query sends, how answers become records, and each way one fails.
#include <gtest/gtest.h>

#include "signals/anilist.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

AniListClient anilist_at(const FakeHttpServer& fake, std::optional<std::string> token = std::nullopt) {
  return AniListClient(AniListOptions{.address = SourceAddress::at(fake.url() + "/graphql"), .token = std::move(token)});
}

void answer(FakeHttpServer& fake, std::string body, int status = 200) {
  fake.on("POST", "/graphql", FakeResponse{.status = status, .body = std::move(body)});
}

TEST(AniListClientTest, QueriesAreTheFixedTextsWithOneVariable) {
  EXPECT_EQ(kAniListSearchQuery.size(), 292u);
  EXPECT_EQ(kAniListReviewsQuery.size(), 255u);
  EXPECT_EQ(kAniListThreadsQuery.size(), 250u);
  EXPECT_EQ(kAniListThreadCommentsQuery.size(), 214u);
  EXPECT_EQ(kAniListRecommendationsQuery.size(), 278u);
  FakeHttpServer fake;
  answer(fake, R"({"data":{"Page":{"media":[],"reviews":[],"threads":[],"threadComments":[],"recommendations":[]}}})");
  const AniListClient client = anilist_at(fake);
  ASSERT_TRUE(client.search_anime("  Frieren "));
  ASSERT_TRUE(client.fetch_reviews(154587));
  ASSERT_TRUE(client.fetch_threads(154587));
  ASSERT_TRUE(client.fetch_thread_comments(77));
  ASSERT_TRUE(client.fetch_recommendations(154587));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  auto body = [&](size_t i) { return nlohmann::json::parse(requests[i].body); };
  EXPECT_EQ(requests[0].body.substr(0, 10), R"({"query":")");  // query first, then variables
  EXPECT_EQ(body(0)["query"], kAniListSearchQuery);
  EXPECT_EQ(body(0)["variables"], nlohmann::json({{"search", "  Frieren "}}));  // sent unchanged
  EXPECT_EQ(body(1)["variables"], nlohmann::json({{"mediaId", 154587}}));
  EXPECT_EQ(body(2)["query"], kAniListThreadsQuery);
  EXPECT_EQ(body(2)["variables"], nlohmann::json({{"mediaCategoryId", 154587}}));
  EXPECT_EQ(body(3)["variables"], nlohmann::json({{"threadId", 77}}));
  EXPECT_EQ(body(4)["query"], kAniListRecommendationsQuery);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("User-Agent"));
  }
}

TEST(AniListClientTest, ATokenGoesAsBearerOnEveryRequestAndIsAnnouncedOnce) {
  FakeHttpServer fake;
  answer(fake, R"({"data":{"Page":{"media":[]}}})");
  quil::testing::LogCapture logs("quil::signals::anilist");
  const AniListClient client = anilist_at(fake, " tok ");
  ASSERT_TRUE(client.search_anime("x"));
  ASSERT_TRUE(client.search_anime("y"));
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer  tok");  // the fake trims what it reads
  EXPECT_EQ(fake.requests().at(1).header("Authorization"), "Bearer  tok");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"info AniListClient: using QUIL_ANILIST_TOKEN (1500 req/min)"});

  // On the wire the blanks are all there.
  quil::testing::RawHttpServer raw(quil::testing::RawHttpServer::json_reply(R"({"data":{"Page":{"media":[]}}})"));
  ASSERT_TRUE(AniListClient(AniListOptions{.address = SourceAddress::at(raw.url()), .token = " tok "}).search_anime("x"));
  ASSERT_EQ(raw.requests().size(), 1u);
  EXPECT_NE(raw.requests()[0].find("\r\nAuthorization: Bearer  tok \r\n"), std::string::npos) << raw.requests()[0];

  quil::testing::LogCapture quiet("quil::signals::anilist");
  EXPECT_FALSE(anilist_at(fake, "").has_token());
  EXPECT_TRUE(quiet.lines().empty());
  // A token that cannot stand in a header fails the send, before anything goes out.
  auto broken = anilist_at(fake, "a\nb").search_anime("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, VerticalError::Kind::Message);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(AniListClientTest, MediaBecomeHitsByTheConversionRules) {
  FakeHttpServer fake;
  answer(fake, R"({"data":{"Page":{"media":[
    {"id":154587,"title":{"romaji":"Sousou no Frieren","english":"Frieren","native":"葬送のフリーレン"},
     "averageScore":91,"popularity":500000,"favourites":60000,"seasonYear":2023,"siteUrl":"https://anilist.co/anime/154587",
     "status":"FINISHED","coverImage":{"large":"L","medium":"M"},"format":"TV"},
    {"id":2,"title":{},"coverImage":null},
    {"id":3,"title":{"native":"三"},"coverImage":{"extraLarge":"XL","large":"L","medium":"M"}}
  ]}}})");
  auto hits = anilist_at(fake).search_anime("Frieren");
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  const AnimeHit& first = (*hits)[0];
  EXPECT_EQ(first.average_score, 91);
  EXPECT_EQ(first.season_year, 2023);
  EXPECT_EQ(first.site_url, "https://anilist.co/anime/154587");
  EXPECT_EQ(first.image_url, "L");  // large when there is no extraLarge
  EXPECT_EQ((*hits)[2].image_url, "XL");
  EXPECT_EQ(record_json((*hits)[1]).dump(),
            R"({"average_score":null,"favourites":null,"id":2,"image_url":null,"popularity":null,"season_year":null,)"
            R"("site_url":null,"status":null,"title_english":null,"title_native":null,"title_romaji":null})");
}

TEST(AniListClientTest, ReviewsThreadsCommentsAndRecommendationsAreCutAndPicked) {
  FakeHttpServer fake;
  const std::string long_body(2500, 'r');
  const std::string thread_body = std::string(1500, 't') + "あ";  // 1501 characters
  fake.on("POST", "/graphql", [&](const FakeRequest& r) {
    const auto query = nlohmann::json::parse(r.body)["query"].get<std::string>();
    if (query == kAniListReviewsQuery) {
      return FakeResponse{.body = R"({"data":{"Page":{"reviews":[{"id":1,"body":")" + long_body +
                                  R"(","user":{"name":"u"},"score":80},{"id":2}]}}})"};
    }
    if (query == kAniListThreadsQuery) {
      return FakeResponse{.body = R"({"data":{"Page":{"threads":[{"id":5,"body":")" + thread_body + R"("},{"id":6}]}}})"};
    }
    if (query == kAniListThreadCommentsQuery) {
      return FakeResponse{.body = R"({"data":{"Page":{"threadComments":[{"id":9,"comment":")" + std::string(900, 'c') +
                                  R"(","user":{},"likeCount":3}]}}})"};
    }
    return FakeResponse{.body = R"({"data":{"Page":{"recommendations":[
      {"rating":10,"mediaRecommendation":{"id":11,"title":{"native":"N"},"meanScore":80}},
      {"rating":9,"mediaRecommendation":null},
      {"rating":8,"mediaRecommendation":{"id":12,"title":{"english":null,"romaji":null,"native":null}}},
      {"mediaRecommendation":{"id":13,"title":{"english":"E","romaji":"R"},"siteUrl":"S"}}]}}})"};
  });
  const AniListClient client = anilist_at(fake);
  auto reviews = client.fetch_reviews(1);
  ASSERT_TRUE(reviews) << reviews.error().message();
  EXPECT_EQ(reviews->at(0).body->size(), 2000u);
  EXPECT_EQ(reviews->at(0).user_name, "u");
  EXPECT_FALSE(reviews->at(1).user_name);
  EXPECT_FALSE(reviews->at(1).body);
  auto threads = client.fetch_threads(1);
  ASSERT_TRUE(threads);
  EXPECT_EQ(*threads->at(0).body, std::string(1500, 't'));
  EXPECT_FALSE(threads->at(1).body);  // absent stays absent
  auto comments = client.fetch_thread_comments(5);
  ASSERT_TRUE(comments);
  EXPECT_EQ(comments->at(0).comment->size(), 800u);
  EXPECT_FALSE(comments->at(0).user_name);
  auto recs = client.fetch_recommendations(1);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 3u);  // the null media left out, order kept
  EXPECT_EQ(recs->at(0).recommended_title, "N");
  EXPECT_EQ(recs->at(1).recommended_title, "");
  EXPECT_EQ(recs->at(2).recommended_title, "E");
  EXPECT_EQ(record_json(recs->at(1)).dump(),
            R"({"mean_score":null,"rating":8,"recommended_id":12,"recommended_title":"","site_url":null})");
}

struct FailureCase {
  const char* what;
  int status;
  std::string body;
  VerticalError::Kind kind;
  std::string message;  // the display text, or its start when prefix is set
  bool prefix = false;
};

TEST(AniListClientTest, EachFailureHasItsKindAndText) {
  const std::string body150(150, 'b');
  const std::string body300 = std::string(200, 'x') + std::string(100, 'y');
  const FailureCase cases[] = {
      {"a rate limit", 429, body150, VerticalError::Kind::DataSource,
       "data source: anilist reviews http 429 Too Many Requests: " + body150},
      {"a long error body", 503, body300, VerticalError::Kind::DataSource,
       "data source: anilist reviews http 503 Service Unavailable: " + std::string(200, 'x')},
      {"two GraphQL errors beside data", 200,
       R"({"errors":[{"message":"one"},{"message":"two"}],"data":{"Page":{"reviews":[{"id":1}]}}})",
       VerticalError::Kind::DataSource, "data source: anilist reviews graphql: one; two"},
      {"an empty errors list", 200, R"({"errors":[],"data":null})", VerticalError::Kind::DataSource,
       "data source: anilist reviews graphql: "},
      {"a null Page beside errors", 200, R"({"errors":[{"message":"x"}],"data":{"Page":null}})",
       VerticalError::Kind::Message, "anilist reviews parse: invalid type: null, expected a map at data.Page"},
      {"a missing Page", 200, R"({"data":{}})", VerticalError::Kind::Message,
       "anilist reviews parse: missing field `Page` at data"},
      {"a float where an integer must be", 200, R"({"data":{"Page":{"reviews":[{"id":1,"score":85.5}]}}})",
       VerticalError::Kind::Message,
       "anilist reviews parse: invalid type: floating point `85.5`, expected i32 at data.Page.reviews[0].score"},
      {"an integer too large for its field", 200, R"({"data":{"Page":{"reviews":[{"id":1,"score":3000000000}]}}})",
       VerticalError::Kind::Message, "anilist reviews parse: invalid value: integer `3000000000`, expected i32", true},
      {"an element without its id", 200, R"({"data":{"Page":{"reviews":[{"id":1},{"summary":"s"}]}}})",
       VerticalError::Kind::Message, "anilist reviews parse: missing field `id` at data.Page.reviews[1]"},
      {"no JSON at all", 200, "<html>", VerticalError::Kind::Message, "anilist reviews parse: parse error", true},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake;
    answer(fake, c.body, c.status);
    auto reviews = anilist_at(fake).fetch_reviews(1);
    ASSERT_FALSE(reviews) << c.what;
    EXPECT_EQ(reviews.error().kind, c.kind) << c.what;
    if (c.prefix) {
      EXPECT_TRUE(reviews.error().message().starts_with(c.message)) << c.what << ": " << reviews.error().message();
    } else {
      EXPECT_EQ(reviews.error().message(), c.message) << c.what;
    }
  }
  FakeHttpServer fake;
  answer(fake, R"({"data":null})");
  auto none = anilist_at(fake).fetch_reviews(1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Nothing listens: no answer at all.
  auto unreachable = [&] {
    FakeHttpServer closed;
    return SourceAddress::at(closed.url());
  }();
  auto network = AniListClient(AniListOptions{.address = unreachable}).search_anime("x");
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().kind, VerticalError::Kind::Network);
  EXPECT_TRUE(network.error().message().starts_with("network: ")) << network.error().message();
}

}  // namespace
}  // namespace quil::signals
