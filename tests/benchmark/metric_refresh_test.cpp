// The metric refresh against loopback stand-ins of the YouTube Data API,
// Reddit's post pages and TikTok's video pages: which events are updated,
// skipped and failed, a quota refusal as a failure that never shows the
// key, and links the file names on the wrong host never fetched.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "benchmark/metric_refresh.hpp"
#include "benchmark/store.hpp"
#include "benchmark_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

constexpr const char* kRefreshKey = "yt-secret-key-123";

std::string tiktok_page(int64_t likes) {
  return fmt::format(R"(<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__" type="application/json">{{"__DEFAULT_SCOPE__":)"
                     R"({{"webapp.video-detail":{{"itemInfo":{{"itemStruct":{{"id":"9","author":{{"uniqueId":"cook"}},)"
                     R"("stats":{{"diggCount":{},"playCount":900}}}}}}}}}}}}</script>)",
                     likes);
}

class MetricRefresh : public fixture::BenchmarkStoreTest {
 protected:
  void SetUp() override {
    env_.set("QUIL_REDDIT_BASE_URL", fake_.url() + "/rd");
    env_.set("QUIL_TIKTOK_BASE_URL", fake_.url() + "/tt");
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", fmt::format("127.0.0.1:{}", fake_.port()));
    fake_.on("GET", "/yt/youtube/v3/videos", [](const FakeRequest& r) {
      const std::string id = r.param("id").value_or("");
      if (id == "quota") {
        return FakeResponse{.status = 403,
                            .body = R"({"error":{"code":403,"message":"The request cannot be completed because you have exceeded your quota.","errors":[{"reason":"quotaExceeded"}]}})"};
      }
      if (id == "views") return FakeResponse{.body = R"({"items":[{"statistics":{"viewCount":"123456"}}]})"};
      if (id == "nocount") return FakeResponse{.body = R"({"items":[{"statistics":{}}]})"};
      return FakeResponse{.body = R"({"items":[]})"};
    });
    fake_.on("GET", "/rd/r/anime/comments/s1/score.json",
             FakeResponse{.body = R"([{"data":{"children":[{"data":{"score":42,"ups":40}}]}}])"});
    fake_.on("GET", "/rd/r/anime/comments/u1/ups.json",
             FakeResponse{.body = R"([{"data":{"children":[{"data":{"ups":17}}]}}])"});
    fake_.on("GET", "/rd/r/anime/comments/n1/none.json", FakeResponse{.body = R"([{"data":{"children":[{"data":{}}]}}])"});
    fake_.on("GET", "/rd/r/anime/comments/l1/limited.json",
             FakeResponse{.status = 429, .body = R"({"message":"Too Many Requests","error":429})"});
    fake_.on("GET", "/tt/@cook/video/9", FakeResponse{.body = tiktok_page(0), .content_type = "text/html"});
    fake_.on("GET", "/tt/@cook/video/8", FakeResponse{.status = 503, .body = "busy", .content_type = "text/html"});
  }

  RefreshSources sources(bool with_key = true) {
    RefreshSources s{.youtube = std::nullopt,
                     .reddit = signals::RedditClient(signals::RedditOptions{
                         .web = signals::SourceAddress::at(fake_.url() + "/rd"),
                         .oauth = signals::SourceAddress::at(fake_.url() + "/oauth"),
                         .permalink_base = fake_.url() + "/rd",
                         .sleep = [](auto) {}}),
                     .tiktok = [this] {
                       return signals::TikTokClient(signals::TikTokOptions{
                           .ads = signals::SourceAddress::at(fake_.url() + "/tt"),
                           .web = signals::SourceAddress::at(fake_.url() + "/tt"),
                           .sleep = [](auto) {}});
                     },
                     .sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); }};
    if (with_key) {
      s.youtube = signals::YouTubeClient(signals::YouTubeOptions{
          .api_key = kRefreshKey, .address = signals::SourceAddress::at(fake_.url() + "/yt")});
    }
    return s;
  }

  // Stores one event a link, dated in link order; their ids follow.
  void store(const std::vector<std::string>& links, const std::string& ip = "frieren_s1") {
    std::vector<BenchmarkEvent> events;
    for (size_t i = 0; i < links.size(); ++i) {
      auto e = fixture::event_of(ip, fmt::format("2024-01-{:02}", i + 1), "e" + std::to_string(i), links[i],
                                 EventLayer::Metric);
      e.metric_type = "old_kind";
      e.metric_value = 1;
      events.push_back(std::move(e));
    }
    ASSERT_TRUE(bulk_insert_events(db_path(), events));
  }

  std::vector<BenchmarkEvent> events() { return list_events(db_path(), {}).value(); }
  size_t requests_to(std::string_view prefix) {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }

  FakeHttpServer fake_;
  quil::testing::ScopedEnv env_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(MetricRefresh, UpdatesSkipsAndFailsEachEventByWhatItsSourceSaid) {
  const std::string rd = fake_.url() + "/rd/r/anime/comments/";
  store({"https://www.youtube.com/watch?v=views&t=10", "https://youtu.be/quota", "https://www.youtube.com/watch?v=nocount",
         rd + "s1/score///", rd + "u1/ups", rd + "n1/none", rd + "l1/limited", fake_.url() + "/tt/@cook/video/9",
         fake_.url() + "/tt/@cook/video/8", "https://www.youtube.com/@channel", "https://www.youtube.com/shorts/abc",
         "https://example.com/article"});
  auto report = run_refresh(db_path(), std::nullopt, sources());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->updated, 4u);  // views, score, ups, tiktok with 0 likes
  EXPECT_EQ(report->skipped, 5u);  // no count, no score or ups, channel, shorts, unknown site
  EXPECT_EQ(report->failed, 3u);
  ASSERT_EQ(report->errors.size(), 3u);
  EXPECT_EQ(report->errors[0],
            "id=2 (https://youtu.be/quota): YouTube API request failed: HTTP 403 Forbidden: "
            R"({"error":{"code":403,"message":"The request cannot be completed because you have exceeded your quota.",)"
            R"("errors":[{"reason":"quotaExceeded"}]}})");
  EXPECT_EQ(report->errors[1], "id=7 (" + rd + "l1/limited): Reddit API request failed: HTTP 429 Too Many Requests");
  EXPECT_EQ(report->errors[2], "id=9 (" + fake_.url() + "/tt/@cook/video/8): tiktok video status: 503 Service Unavailable");
  for (const auto& line : report->errors) {
    EXPECT_EQ(line.find(kRefreshKey), std::string::npos) << line;
  }
  EXPECT_EQ(to_json(*report).dump().find(kRefreshKey), std::string::npos);

  const auto stored = events();
  auto figure = [&](size_t i) { return std::make_pair(stored[i].metric_type.value_or(""), stored[i].metric_value.value_or(-1)); };
  EXPECT_EQ(figure(0), std::make_pair(std::string("youtube_views"), 123456.0));
  EXPECT_EQ(figure(1), std::make_pair(std::string("old_kind"), 1.0));
  EXPECT_EQ(figure(3), std::make_pair(std::string("reddit_upvotes"), 42.0));
  EXPECT_EQ(figure(4), std::make_pair(std::string("reddit_upvotes"), 17.0));
  EXPECT_EQ(figure(5), std::make_pair(std::string("old_kind"), 1.0));
  EXPECT_EQ(figure(7), std::make_pair(std::string("tiktok_likes"), 0.0));

  // The key went in its header only; the id as the link gave it; every
  // trailing "/" dropped before ".json?limit=1"; one pause per fetched event.
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.target.find(kRefreshKey), std::string::npos) << r.target;
    if (r.path.starts_with("/yt/")) {
      EXPECT_EQ(r.header("X-Goog-Api-Key"), kRefreshKey);
    }
  }
  EXPECT_EQ(requests_to("/yt/"), 3u);
  bool saw_score = false;
  for (const auto& r : fake_.requests()) saw_score |= r.target == "/rd/r/anime/comments/s1/score.json?limit=1";
  EXPECT_TRUE(saw_score);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(9, kRefreshPause));
}

TEST_F(MetricRefresh, WithoutAKeyYouTubeIsSkippedAndNeverAsked) {
  store({"https://www.youtube.com/watch?v=views", "https://youtu.be/quota"});
  auto report = run_refresh(db_path(), std::nullopt, sources(false));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->skipped, 2u);
  EXPECT_EQ(report->updated + report->failed, 0u);
  EXPECT_EQ(requests_to("/yt/"), 0u);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(MetricRefresh, LinksOffThePlatformsSiteAreRefusedUnfetched) {
  // All name a platform's path but lie elsewhere: another host, the site's
  // host over plain http where the site is https, a TikTok path off TikTok.
  env_.set("QUIL_REDDIT_BASE_URL", "https://www.reddit.com");
  const std::string elsewhere = fake_.url() + "/x/reddit.com/r/anime/comments/s1/score";
  store({elsewhere, "http://www.reddit.com/r/anime/comments/s1/score", fake_.url() + "/x/tiktok.com/@cook/video/9"});
  RefreshSources s = sources();
  s.reddit = signals::RedditClient(signals::RedditOptions{.web = signals::SourceAddress::at("https://www.reddit.com"),
                                                          .sleep = [](auto) {}});
  auto report = run_refresh(db_path(), std::nullopt, s);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->failed, 3u);
  ASSERT_EQ(report->errors.size(), 3u);
  EXPECT_EQ(report->errors[0], "id=1 (" + elsewhere +
                                   "): Reddit API request failed: address refused: not a page of https://www.reddit.com");
  EXPECT_TRUE(report->errors[1].ends_with("address refused: not a page of https://www.reddit.com")) << report->errors[1];
  EXPECT_TRUE(report->errors[2].ends_with("tiktok video http: address refused: not a page of " + fake_.url() + "/tt"))
      << report->errors[2];
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(MetricRefresh, OnlyTheTitleAskedForAndADatabaseFailureStaysWithItsEvent) {
  const std::string rd = fake_.url() + "/rd/r/anime/comments/";
  store({rd + "s1/score", rd + "u1/ups", rd + "s1/score?again"});
  store({rd + "s1/score#other"}, "spy_family_s1");
  auto conn = open();
  ASSERT_TRUE(conn.exec_batch("CREATE TRIGGER refuse_two BEFORE UPDATE ON benchmark_timeline_events WHEN NEW.id = 2"
                              " BEGIN SELECT RAISE(ABORT, 'row is locked'); END;"));
  auto report = run_refresh(db_path(), std::string("frieren_s1"), sources());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->updated, 1u);
  EXPECT_EQ(report->failed, 2u);
  ASSERT_EQ(report->errors.size(), 2u);
  EXPECT_EQ(report->errors[0], "id=2: DB update failed: update_metric: execute: row is locked");
  EXPECT_TRUE(report->errors[1].starts_with("id=3 (")) << report->errors[1];
  for (const auto& e : events()) {
    if (e.ip_id == "spy_family_s1") {  // the other title was not asked
      EXPECT_EQ(e.metric_type, "old_kind");
    }
  }

  auto none = run_refresh(db_path(), std::string("nobody_s1"), sources());
  ASSERT_TRUE(none);
  EXPECT_EQ(to_json(*none).dump(), R"({"updated":0,"skipped":0,"failed":0,"errors":[]})");
}

TEST_F(MetricRefresh, AnswersThatDoNotReadAreFailuresNamingTheSource) {
  fake_.on("GET", "/yt2/youtube/v3/videos", FakeResponse{.body = "<html>maintenance</html>", .content_type = "text/html"});
  fake_.on("GET", "/rd/r/anime/comments/g1/object.json", FakeResponse{.body = R"({"data":{"children":[]}})"});
  fake_.on("GET", "/rd/r/anime/comments/g2/nodata.json", FakeResponse{.body = R"([{"kind":"Listing"}])"});
  const std::string rd = fake_.url() + "/rd/r/anime/comments/";
  store({"https://www.youtube.com/watch?v=views", rd + "g1/object", rd + "g2/nodata"});
  RefreshSources s = sources();
  s.youtube = signals::YouTubeClient(
      signals::YouTubeOptions{.api_key = kRefreshKey, .address = signals::SourceAddress::at(fake_.url() + "/yt2")});
  auto report = run_refresh(db_path(), std::nullopt, s);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->updated + report->skipped, 0u);
  ASSERT_EQ(report->errors.size(), 3u);
  const std::vector<std::string> starts = {"id=1 (https://www.youtube.com/watch?v=views): YouTube API JSON parse failed: ",
                                           "id=2 (" + rd + "g1/object): Reddit API JSON parse failed: ",
                                           "id=3 (" + rd + "g2/nodata): Reddit API JSON parse failed: "};
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_TRUE(report->errors[i].starts_with(starts[i])) << report->errors[i];
    EXPECT_EQ(report->errors[i].find(kRefreshKey), std::string::npos) << report->errors[i];
  }
  for (const auto& e : events()) {
    EXPECT_EQ(e.metric_type, "old_kind");
  }
}

TEST_F(MetricRefresh, AStoreThatCannotOpenEndsThePassBeforeAnyEvent) {
  auto report = run_refresh((dir_.path() / "no" / "such" / "quil.db").string(), std::nullopt, sources());
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with("load_refreshable_events: open DB: ")) << report.error();
}

TEST(MetricRefreshLinks, PlatformAndVideoIdByTheLinksText) {
  struct Case {
    const char* url;
    const char* platform;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=1", "youtube", "dQw4w9WgXcQ"},
      {"https://youtu.be/ab-_9?si=x", "youtube", "ab-_9"},
      {"https://www.youtube.com/watch?v=%20x", "youtube", ""},
      {"https://www.youtube.com/watch?feature=share", "youtube", std::nullopt},
      {"https://youtu.be/x?v=y", "youtube", "y"},  // v= wins over the short link
      {"https://www.youtube.com/shorts/abc", "unknown", std::nullopt},
      {"https://www.reddit.com/r/anime/comments/1/x", "reddit", std::nullopt},
      {"https://www.reddit.com/user/someone", "unknown", std::nullopt},
      {"https://www.tiktok.com/@a/video/1", "tiktok", std::nullopt},
      {"", "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(detect_platform(c.url), c.platform);
    if (std::string_view(c.platform) == "youtube") {
      EXPECT_EQ(extract_youtube_video_id(c.url), c.id);
    }
  }
}

}  // namespace
}  // namespace quil::benchmark
