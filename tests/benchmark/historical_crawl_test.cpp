// The historical back-fill over loopback stand-ins of all seven sources:
// what one run fetches and stores per title and per source, the failures it
// notes and goes on after, a second run that stores nothing again, the
// pacing, the total deadline with its progress, and a writer failure that
// ends the run keeping what was stored.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "app/store.hpp"
#include "benchmark/historical_crawl.hpp"
#include "db/db.hpp"
#include "sentinel/store.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

constexpr const char* kCrawlNow = "2026-06-01T00:00:00+00:00";

// Each source answers every title with a little, keyed by the query so
// every alias brings posts of its own; three answers fail on purpose.
void serve_crawl_sources(FakeHttpServer& fake, std::shared_ptr<std::map<std::string, int>> youtube_calls,
                         std::shared_ptr<std::mutex> lock) {
  const std::string base = fake.url();
  fake.on("GET", "/rd/search.json", [](const FakeRequest& r) {
    const std::string q = r.param("q").value_or("");
    if (q == "JJK") return FakeResponse{.status = 500, .body = "oops"};
    const size_t id = std::hash<std::string>{}(q) % 1000000;
    std::string children;
    for (int n = 1; n <= 2; ++n) {
      children += fmt::format(R"({}{{"kind":"t3","data":{{"subreddit":"anime","title":"Thread about {} #{}","selftext":"",)"
                              R"("permalink":"/r/anime/comments/{}x{}/","score":1,"author":"fan","created_utc":1700000000}}}})",
                              n == 1 ? "" : ",", q, n, id, n);
    }
    return FakeResponse{.body = R"({"data":{"children":[)" + children + R"(],"after":null}})"};
  });
  fake.on("GET", "/yt/youtube/v3/search", [youtube_calls, lock](const FakeRequest& r) {
    const std::string q = r.param("q").value_or("");
    int call = 0;
    {
      std::lock_guard held(*lock);
      call = ++(*youtube_calls)[q];
    }
    // The seventh half-year window of every run refuses "Spy x Family".
    if (q == "Spy x Family" && (call - 1) % 10 == 6) return FakeResponse{.status = 403, .body = "quota"};
    const std::string token = r.param("pageToken").value_or("");
    const std::string next = q == "Frieren" && token.empty() ? R"(,"nextPageToken":"p2")" : "";
    const std::string key = q + " " + r.param("publishedBefore").value_or("") + token;
    return FakeResponse{.body = fmt::format(R"({{"items":[{{"id":{{"videoId":"v{}"}},"snippet":{{"title":"{}",)"
                                            R"("description":"","channelTitle":"c","publishedAt":"2024-01-01T00:00:00Z"}}}}]{}}})",
                                            std::hash<std::string>{}(key) % 100000000, key, next)};
  });
  fake.on("GET", "/v4/anime", [](const FakeRequest& r) {
    if (r.param("q") == "チェンソーマン") return FakeResponse{.body = R"({"data":[]})"};
    return FakeResponse{.body = R"({"data":[{"mal_id":52991,"title":"T","url":"https://myanimelist.net/anime/52991"}]})"};
  });
  fake.on("GET", "/v4/anime/52991/forum",
          FakeResponse{.body = R"({"data":[{"title":"Episode 1","url":"https://mal.example/f/1","comments":3,"last_comment":{"body":"nice"}}]})"});
  fake.on("GET", "/v4/anime/52991/reviews",
          FakeResponse{.body = R"({"data":[{"user":{"username":"kat"},"score":9,"review":"great","url":"https://mal.example/r/1"}]})"});
  fake.on("GET", "/v4/anime/52991/news",
          FakeResponse{.body = R"({"data":[{"title":"PV","url":"https://mal.example/n/1","date":"2024-01-01","excerpt":"e"}]})"});
  fake.on("POST", "/anilist", [](const FakeRequest& r) {
    if (r.body.find("threadComments") != std::string::npos) {
      return FakeResponse{.body = R"({"data":{"Page":{"threadComments":[{"id":31,"comment":"c","siteUrl":"https://al.example/c/31"}]}}})"};
    }
    if (r.body.find("threads(") != std::string::npos) {
      return FakeResponse{.body = R"({"data":{"Page":{"threads":[{"id":21,"title":"Thread","siteUrl":"https://al.example/t/21"}]}}})"};
    }
    if (r.body.find("reviews(") != std::string::npos) {
      return FakeResponse{.body = R"({"data":{"Page":{"reviews":[{"id":11,"summary":"s","siteUrl":"https://al.example/r/11"}]}}})"};
    }
    return FakeResponse{.body = R"({"data":{"Page":{"media":[{"id":154587,"title":{"romaji":"T"}}]}}})"};
  });
  fake.on("GET", "/ddg/html/", [base](const FakeRequest& r) {
    const bool tiktok = r.param("q").value_or("").find("/tt ") != std::string::npos;
    const std::string link = tiktok ? base + "/tt/@fan/video/1" : base + "/ig/p/abc/";
    return FakeResponse{.body = fmt::format(R"(<a rel="nofollow" class="result__a" href="{}">r</a>)", link),
                        .content_type = "text/html"};
  });
  fake.on("GET", "/tt/@fan/video/1",
          FakeResponse{.body = R"(<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__" type="application/json">{"__DEFAULT_SCOPE__":)"
                               R"({"webapp.video-detail":{"itemInfo":{"itemStruct":{"id":"1","author":{"uniqueId":"fan"},)"
                               R"("stats":{"diggCount":5,"playCount":900}}}}}}</script>)",
                       .content_type = "text/html"});
  fake.on("GET", "/ig/p/abc/", FakeResponse{.body = R"(<meta property="og:title" content="Cosplay">)", .content_type = "text/html"});
  const std::string timeline =
      R"(<div class="timeline-item"><a class="tweet-link" href="/fan/status/9"></a><a class="fullname" href="/fan">Fan</a>)"
      R"(<a class="username" href="/fan">@fan</a><div class="tweet-content media-body">So good</div>)"
      R"(<div class="tweet-stats"></div></div></div></div>)";
  fake.on("GET", "/nit/search", FakeResponse{.body = timeline + "<!--" + std::string(1200, ' ') + "-->", .content_type = "text/html"});
}

class HistoricalCrawl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    path_ = (dir_.path() / db::kDbFileName).string();
    env_.set("QUIL_OUTBOUND_ALLOW_HOSTS", fmt::format("127.0.0.1:{}", fake_.port()));
    serve_crawl_sources(fake_, youtube_calls_, lock_);
    // Only Frieren is watched; the other five titles are stored without a watch.
    auto watch = sentinel::add_watch(path_, "local", "anime-ip", "葬送のフリーレン", "topic");
    ASSERT_TRUE(watch);
    watch_id_ = watch->id;
  }

  CrawlClients clients() const {
    auto at = [this](const char* path) { return signals::SourceAddress::at(fake_.url() + path); };
    auto no_wait = [](std::chrono::milliseconds) {};
    return CrawlClients{
        .reddit = signals::RedditClient(
            signals::RedditOptions{.web = at("/rd"), .oauth = at("/oauth"), .permalink_base = fake_.url() + "/rd", .sleep = no_wait}),
        .youtube = signals::YouTubeClient(signals::YouTubeOptions{.api_key = "k", .address = at("/yt")}),
        .mal = signals::MalClient(signals::MalClientOptions{.address = at("/v4"), .sleep = no_wait}),
        .anilist = signals::AniListClient(signals::AniListOptions{.address = at("/anilist")}),
        .tiktok = signals::TikTokClient(
            signals::TikTokOptions{.ads = at("/tt"), .web = at("/tt"), .search = {.address = at("/ddg")}, .sleep = no_wait}),
        .instagram = signals::InstagramClient(
            signals::InstagramOptions{.address = at("/ig"), .search = {.address = at("/ddg")}, .sleep = no_wait}),
        .nitter = signals::NitterClient(signals::NitterOptions{.mirrors = {fake_.url() + "/nit"}})};
  }
  CrawlOptions options() {
    return CrawlOptions{.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); },
                        .now = [] { return *util::parse_rfc3339(kCrawlNow); }};
  }
  size_t pauses_of(std::chrono::milliseconds d) const { return std::count(pauses_.begin(), pauses_.end(), d); }

  quil::testing::TempDir dir_;
  std::string path_;
  int64_t watch_id_ = 0;
  FakeHttpServer fake_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<std::map<std::string, int>> youtube_calls_ = std::make_shared<std::map<std::string, int>>();
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(HistoricalCrawl, OneRunOverEverySourceAndASecondThatStoresNothingAgain) {
  auto report = crawl_historical_all(path_, clients(), options());
  ASSERT_TRUE(report) << report.error();
  // Counted by hand: 15 aliases, Reddit 2 posts each (JJK fails), YouTube
  // one video a window (Frieren two; "Spy x Family" drops all ten), the
  // catalogues one item a list (no MAL match for Chainsaw Man), one TikTok
  // video, tweet and Instagram post per title (the second alias repeats them).
  EXPECT_EQ(report->per_source.reddit, 28u);
  EXPECT_EQ(report->per_source.youtube, 150u);
  EXPECT_EQ(report->per_source.mal, 15u);
  EXPECT_EQ(report->per_source.anilist, 18u);
  EXPECT_EQ(report->per_source.tiktok, 6u);
  EXPECT_EQ(report->per_source.x_nitter, 6u);
  EXPECT_EQ(report->per_source.instagram, 6u);
  EXPECT_EQ(report->total_fetched, 178u);
  EXPECT_EQ(report->total_inserted, report->per_source.total());
  ASSERT_EQ(report->per_ip.size(), 6u);
  size_t fetched = 0, inserted = 0;
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(report->per_ip[i].ip_id, BENCHMARK_IPS[i].ip_id);
    EXPECT_EQ(report->per_ip[i].topic, BENCHMARK_IPS[i].topic);
    fetched += report->per_ip[i].fetched;
    inserted += report->per_ip[i].inserted;
  }
  EXPECT_EQ(fetched, report->total_fetched);
  EXPECT_EQ(inserted, report->total_inserted);
  EXPECT_EQ(report->per_ip[2].fetched, 3u * 2 + 10 + 20 + 10);  // Frieren: three aliases
  ASSERT_EQ(report->errors.size(), 3u);
  EXPECT_EQ(report->errors[0], "[chainsaw_man_s1/mal] no MAL match for 'チェンソーマン'");
  EXPECT_EQ(report->errors[1], "[jujutsu_kaisen_s2/reddit/JJK] reddit HTTP 500 Internal Server Error");
  EXPECT_TRUE(report->errors[2].starts_with("[spy_family_s1/youtube/Spy x Family] youtube bucket [2022-12-"))
      << report->errors[2];
  EXPECT_TRUE(report->errors[2].ends_with("]: data source: youtube historical http 403 Forbidden: quota")) << report->errors[2];

  // The watched title's rows carry its watch; the others none.
  auto signals = sentinel::recent_signals_filtered(path_, "local", 100000, {});
  ASSERT_TRUE(signals);
  EXPECT_EQ(signals->size(), report->total_inserted);
  for (const auto& s : *signals) {
    EXPECT_EQ(s.vertical, "anime-ip");
    EXPECT_EQ(s.watch_id, s.topic == "葬送のフリーレン" ? std::optional<int64_t>(watch_id_) : std::nullopt) << s.topic;
  }

  // The pacing: 1 s after each Reddit alias and each X alias, 2 s after
  // each TikTok and Instagram alias, 300 ms between YouTube pages and after
  // each AniList thread's comments.
  EXPECT_EQ(pauses_of(std::chrono::milliseconds(1000)), 15u + 12u);
  EXPECT_EQ(pauses_of(std::chrono::milliseconds(2000)), 24u);
  EXPECT_EQ(pauses_of(std::chrono::milliseconds(300)), 10u + 6u);

  auto again = crawl_historical_all(path_, clients(), options());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->total_fetched, 178u);
  EXPECT_EQ(again->total_inserted, 0u);
}

TEST_F(HistoricalCrawl, WithoutAYouTubeKeyEveryTitleSaysSoAndFetchesRedditAlone) {
  quil::testing::LogCapture logs("quil::benchmark::historical_crawl");
  CrawlClients no_key = clients();
  no_key.youtube.reset();
  auto report = crawl_historical_all(path_, no_key, options());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->per_source.youtube, 0u);
  EXPECT_EQ(report->total_fetched, report->per_source.reddit);
  size_t skips = 0;
  for (const std::string& line : logs.lines()) skips += line == "info [historical_crawl] YOUTUBE_API_KEY 未設定 → YouTube skip";
  EXPECT_EQ(skips, 6u);
  EXPECT_TRUE(youtube_calls_->empty());
}

TEST_F(HistoricalCrawl, TheDeadlineStopsTheRunAndProgressToldEachStep) {
  // The clock moves ten minutes each time the run looks at it: before each
  // source step and before each further alias of a step. Looks of the
  // first title: 0 start, 10 reddit, 20 and 30 its next two aliases, 40
  // youtube, 50 and 60 its next aliases, 70 mal.
  struct Case {
    const char* name;
    int deadline_minutes;
    std::vector<std::string> steps;
    size_t fetched;
    const char* entry;
  };
  const std::vector<Case> cases = {
      {"between two steps", 65, {"0/6 bocchi_the_rock_s1 reddit 0", "0/6 bocchi_the_rock_s1 youtube 6"}, 6u + 30u,
       "[historical_crawl] deadline of 3900 s passed; stopped before bocchi_the_rock_s1/mal"},
      {"inside a step, before its next alias", 25, {"0/6 bocchi_the_rock_s1 reddit 0"}, 4u,
       "[historical_crawl] deadline of 1500 s passed; stopped before bocchi_the_rock_s1/reddit/ぼざろ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Connection::open(path_)->exec_batch("DELETE FROM sentinel_signals"));
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    std::vector<std::string> steps;
    CrawlOptions o = options();
    o.deadline = std::chrono::minutes(c.deadline_minutes);
    o.steady_now = [t] {
      const auto now = *t;
      *t += std::chrono::minutes(10);
      return now;
    };
    o.progress = [&](const CrawlProgress& p) { steps.push_back(fmt::format("{}/{} {} {} {}", p.title, p.titles, p.ip_id, p.source, p.inserted)); };
    auto report = crawl_historical_all(path_, clients(), o);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(steps, c.steps);
    ASSERT_EQ(report->per_ip.size(), 1u);
    EXPECT_EQ(report->per_ip[0].fetched, c.fetched);
    EXPECT_EQ(report->errors, (std::vector<std::string>{c.entry}));
    EXPECT_EQ(report->total_inserted, report->per_source.reddit + report->per_source.youtube);
    EXPECT_EQ(report->total_inserted, report->per_ip[0].inserted);
  }
}

TEST_F(HistoricalCrawl, AWriterFailureEndsTheRunAndKeepsWhatWasStored) {
  auto conn = db::Connection::open(path_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec_batch("CREATE TRIGGER refuse_frieren BEFORE INSERT ON sentinel_signals"
                               " WHEN NEW.topic = '葬送のフリーレン' AND NEW.signal_kind = 'reddit'"
                               " BEGIN SELECT RAISE(ABORT, 'store is full'); END;"));
  auto report = crawl_historical_all(path_, clients(), options());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "save_reddit_hits insert: store is full");
  auto kept = sentinel::recent_signals_filtered(path_, "local", 100000, {"ぼっち・ざ・ろっく！", "チェンソーマン"});
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->size(), 0u);

  auto nowhere = crawl_historical_all((dir_.path() / "none" / "quil.db").string(), clients(), options());
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().starts_with("find_watch_id open: ")) << nowhere.error();
}

TEST(HistoricalCrawlTitles, EveryTitleSearchesUnderItsTopicFirst) {
  for (const BenchmarkIp& ip : BENCHMARK_IPS) {
    const auto aliases = aliases_for(ip.ip_id);
    ASSERT_GE(aliases.size(), 2u) << ip.ip_id;
    EXPECT_LE(aliases.size(), 3u) << ip.ip_id;
    EXPECT_EQ(aliases.front(), ip.topic);
  }
  EXPECT_TRUE(aliases_for("nobody_s1").empty());
}

}  // namespace
}  // namespace quil::benchmark
