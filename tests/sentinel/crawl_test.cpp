// The Sentinel's crawl runs against loopback fakes of Reddit, PullPush and
// YouTube, on real store files: what each watch type stores, what a second
// run adds, untitled items kept once per post, a busy store, and where the
// Reddit token goes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <thread>

#include "sentinel/bootstrap.hpp"
#include "sentinel/crawl.hpp"
#include "security/key_manager.hpp"
#include "sentinel/sentinel_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace quil::sentinel {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using testing::SentinelStore;
using namespace std::chrono_literals;

std::string sc_post(std::string_view sub, int i, std::string_view title = "") {
  return fmt::format(R"({{"kind":"t3","data":{{"subreddit":"{0}","title":"{2}","selftext":"{3}",)"
                     R"("permalink":"/r/{0}/comments/p{1}/post_{1}/","score":{1},"created_utc":1700000000.5,"author":"u{1}"}}}})",
                     sub, i, title.empty() ? fmt::format("Post number {}", i) : std::string(title),
                     i % 2 == 0 ? "" : "A long enough body to read");
}

std::string sc_listing(std::string_view sub, int first, int count) {
  std::string children;
  for (int i = first; i < first + count; ++i) children += (children.empty() ? "" : ",") + sc_post(sub, i);
  return fmt::format(R"({{"kind":"Listing","data":{{"children":[{}],"after":null}}}})", children);
}

std::string sc_comments(std::string_view sub, int post, int count) {
  std::string children;
  for (int c = 0; c < count; ++c) {
    children += fmt::format(R"({}{{"kind":"t1","data":{{"body":"Comment {} on post {}","author":"a{}","score":1,)"
                            R"("permalink":"/r/{}/comments/p{}/post_{}/c{}/"}}}})",
                            children.empty() ? "" : ",", c, post, c, sub, post, post, c);
  }
  return fmt::format(R"([{{"kind":"Listing","data":{{"children":[{{"kind":"t3","data":{{"title":"Post number {}",)"
                     R"("subreddit":"{}","name":"t3_p{}"}}}}]}}}},{{"kind":"Listing","data":{{"children":[{}]}}}}])",
                     post, sub, post, children);
}

// Reddit's web site and OAuth API, PullPush and YouTube, each a fake.
struct SourceFakes {
  FakeHttpServer web;
  FakeHttpServer oauth;
  FakeHttpServer archive;
  FakeHttpServer youtube;
  std::vector<std::chrono::milliseconds> pauses;
  std::mutex pause_mutex;
  bool oauth_mode = false;
  bool with_youtube_key = true;
  std::atomic<int> gathered{0};

  void serve_subreddit(std::string_view sub, int posts, int comments_each) {
    FakeHttpServer& api = oauth_mode ? oauth : web;
    for (const char* sort : {"top", "controversial", "new", "hot", "rising"}) {
      api.on("GET", fmt::format("/r/{}/{}.json", sub, sort), FakeResponse{.body = sc_listing(sub, 1, posts)});
    }
    for (int i = 1; i <= posts && i <= 10; ++i) {
      web.on("GET", fmt::format("/r/{}/comments/p{}/post_{}.json", sub, i, i),
             FakeResponse{.body = sc_comments(sub, i, comments_each)});
    }
  }

  CrawlSources sources() {
    CrawlSources s;
    s.sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(pause_mutex);
      pauses.push_back(ms);
    };
    s.topic_signals = [this](std::string_view, std::string_view topic)
        -> std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> {
      ++gathered;
      auto at = signals::system_now();
      return std::vector<signals::ExternalSignal>{
          signals::make_signal("anilist", std::string(topic), nlohmann::json{{"title", {{"romaji", "Sousou no Frieren"}}}},
                               "https://anilist.co/anime/1", std::nullopt, at),
          signals::make_signal("anilist", std::string(topic), nlohmann::json{{"title", {{"romaji", "Sousou no Frieren"}}}},
                               "https://anilist.co/anime/1b", std::nullopt, at),
          // Three items without a title of their own: two by their text, one by its address.
          signals::make_signal("tiktok", std::string(topic), nlohmann::json{{"description", "First clip\nmore"}},
                               "https://tt/1", std::nullopt, at),
          signals::make_signal("tiktok", std::string(topic), nlohmann::json{{"description", "Second clip"}},
                               "https://tt/2", std::nullopt, at),
          signals::make_signal("tiktok", std::string(topic), nlohmann::json{{"views", 5}}, "https://tt/3", "ja", at),
      };
    };
    const std::string web_url = web.url(), oauth_url = oauth.url();
    const bool with_oauth = oauth_mode;
    s.reddit = [web_url, oauth_url, with_oauth] {
      signals::RedditOptions o{.web = signals::SourceAddress::at(web_url),
                               .oauth = signals::SourceAddress::at(oauth_url),
                               .permalink_base = web_url,
                               .sleep = [](std::chrono::milliseconds) {}};
      if (with_oauth) {
        o.client_id = "app";
        o.client_secret = "secret";
      }
      return signals::RedditClient(std::move(o));
    };
    s.pullpush = [url = archive.url(), web_url] {
      return signals::PullPushClient({.address = signals::SourceAddress::at(url), .permalink_base = web_url,
                                      .sleep = [](std::chrono::milliseconds) {}});
    };
    s.youtube = [this, url = youtube.url()]() -> std::optional<signals::YouTubeClient> {
      if (!with_youtube_key) return std::nullopt;
      return signals::YouTubeClient({.api_key = "yt-key", .address = signals::SourceAddress::at(url)});
    };
    return s;
  }
};

int64_t count_rows(const std::string& path, std::string_view kind) {
  auto conn = db::Connection::open(path);
  auto stmt = conn->prepare("SELECT COUNT(*) FROM sentinel_signals WHERE signal_kind = ?1");
  stmt->bind(1, kind);
  (void)stmt->step();
  return stmt->column_int(0);
}

TEST(SentinelCrawl, ATopicWatchStoresEachItemOnceAndUntitledItemsOncePerPost) {
  SentinelStore store;
  SourceFakes fakes;
  const CrawlSources sources = fakes.sources();
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Frieren", "topic"));
  auto off = add_watch(store.path, "local", "anime-ip", "Disabled", "topic");
  ASSERT_TRUE(toggle_watch(store.path, "local", off->id, false));

  auto first = run_once(sources, store.path, "local");
  ASSERT_TRUE(first) << first.error().message();
  // Two AniList items of one title: one row. Three untitled items: three.
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(fakes.gathered.load(), 1);  // the disabled watch is not asked about
  auto rows = recent_signals_filtered(store.path, "local", 50, {});
  ASSERT_TRUE(rows);
  std::set<std::string> titles;
  for (const Signal& s : *rows) titles.insert(s.title);
  EXPECT_EQ(titles, (std::set<std::string>{"Sousou no Frieren", "First clip", "Second clip", "https://tt/3"}));
  const std::string captured = rows->at(0).captured_at;
  for (const Signal& s : *rows) {
    EXPECT_EQ(s.captured_at, captured);
    EXPECT_EQ(s.topic, "Frieren");
    EXPECT_EQ(s.vertical, "anime-ip");
  }

  auto second = run_once(sources, store.path, "local");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
}

TEST(SentinelCrawl, FeedItemsWithAnEmptyTitleAreEachTheirOwnRow) {
  // A news feed writes <title></title> for items it has no headline for: a
  // blank title names nothing, so each item is keyed by its text or link.
  SentinelStore store;
  SourceFakes fakes;
  CrawlSources sources = fakes.sources();
  sources.topic_signals = [](std::string_view, std::string_view topic)
      -> std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> {
    auto at = signals::system_now();
    auto news = [&](nlohmann::json value, std::string url) {
      return signals::make_signal("news-en", std::string(topic), std::move(value), std::move(url), "en", at);
    };
    return std::vector<signals::ExternalSignal>{
        news({{"title", ""}, {"description", ""}}, "https://news.example/a"),
        news({{"title", "  "}, {"description", ""}}, "https://news.example/b"),
        news({{"title", ""}, {"description", "Only a description"}}, "https://news.example/c"),
        news({{"title", {{"english", ""}, {"romaji", "Sousou no Frieren"}}}}, "https://anilist.co/anime/1"),
    };
  };
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Frieren", "topic"));
  auto added = run_once(sources, store.path, "local");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 4u);
  auto rows = recent_signals_filtered(store.path, "local", 50, {});
  ASSERT_TRUE(rows);
  std::set<std::string> titles;
  for (const Signal& s : *rows) titles.insert(s.title);
  EXPECT_EQ(titles, (std::set<std::string>{"https://news.example/a", "https://news.example/b", "Only a description",
                                           "Sousou no Frieren"}));
  auto again = run_once(sources, store.path, "local");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(SentinelCrawl, WatchesOfAnUnknownTypeOrVerticalAreSkippedAndTheRunGoesOn) {
  SentinelStore store;
  SourceFakes fakes;
  quil::testing::LogCapture logs;
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Frieren", "Topic"));
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Bocchi", "topic"));
  {
    // A watch of another vertical, as an older build or the cloud might have left it.
    auto conn = db::Connection::open(store.path);
    ASSERT_TRUE(conn->execute("INSERT INTO sentinel_watches (user_id, vertical, topic, enabled, created_at, watch_type)"
                              " VALUES ('local', 'games', 'Zelda', 1, '2020-01-01T00:00:00+00:00', 'topic')"));
  }
  auto added = run_once(fakes.sources(), store.path, "local");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 4u);
  EXPECT_TRUE(logs.contains("sentinel: unknown watch_type 'Topic' for watch id=1 topic='Frieren' — skipping"));
  EXPECT_TRUE(logs.contains("sentinel: skipping unknown vertical 'games'"));
}

TEST(SentinelCrawl, TheApplicationsGathererKnowsOnlyTheAnimeVertical) {
  const CrawlSources sources = default_sources([] { return std::optional<security::KeyManager>(); });
  auto unknown = sources.topic_signals("games", "Zelda");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown vertical: games");
}

TEST(SentinelCrawl, ANativeTitleIsReadFromItsChannelAndNeverFromTheVertical) {
  SentinelStore store;
  SourceFakes fakes;
  fakes.youtube.on("GET", "/youtube/v3/channels",
                   FakeResponse{.body = R"({"items":[{"id":"UCq3hoshizoraAtelierAnime","snippet":{"title":"Hoshizora",)"
                                        R"("description":"Official"},"statistics":{"subscriberCount":"1200",)"
                                        R"("viewCount":"50000","videoCount":"2"},"contentDetails":{"relatedPlaylists":)"
                                        R"({"uploads":"UUq3"}}}]})"});
  fakes.youtube.on("GET", "/youtube/v3/playlistItems",
                   FakeResponse{.body = R"({"items":[{"snippet":{"title":"PV 1","description":"First PV",)"
                                        R"("resourceId":{"videoId":"v1"},"channelId":"UCq3","publishedAt":"2025-01-01T00:00:00Z"}},)"
                                        R"({"snippet":{"title":"PV 2","description":"Second PV","resourceId":{"videoId":"v2"},)"
                                        R"("channelId":"UCq3","publishedAt":"2025-01-02T00:00:00Z"}}]})"});
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "星空のアトリエ", "topic"));
  auto added = run_once(fakes.sources(), store.path, "local");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 3u);
  EXPECT_EQ(fakes.gathered.load(), 0);
  EXPECT_EQ(count_rows(store.path, "youtube_channel"), 1);
  EXPECT_EQ(count_rows(store.path, "youtube_video"), 2);
  EXPECT_EQ(fakes.youtube.requests().at(0).header("X-Goog-Api-Key"), "yt-key");

  // Without a key the watch adds nothing, and the vertical is still not asked.
  SentinelStore other;
  fakes.with_youtube_key = false;
  quil::testing::LogCapture logs;
  ASSERT_TRUE(add_watch(other.path, "local", "anime-ip", "星空のアトリエ", "topic"));
  auto none = run_once(fakes.sources(), other.path, "local");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(fakes.gathered.load(), 0);
  EXPECT_TRUE(logs.contains(
      "sentinel: youtube_native crawl failed for '星空のアトリエ': YOUTUBE_API_KEY not set — cannot crawl YoutubeNative IP"));
}

TEST(SentinelCrawl, ASubredditWatchStoresPostsDailyUpdatesAndComments) {
  SentinelStore store;
  SourceFakes fakes;
  fakes.serve_subreddit("Frieren", 3, 2);
  // The second post's comment page fails.
  fakes.web.on("GET", "/r/Frieren/comments/p2/post_2.json", FakeResponse{.status = 500});
  quil::testing::LogCapture logs;
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Frieren", "subreddit"));
  const CrawlSources sources = fakes.sources();

  auto first = run_once(sources, store.path, "local");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 3u + 4u);  // three posts, two comments each of posts 1 and 3
  EXPECT_TRUE(logs.contains("sentinel: fetch_comments_full failed for '" + fakes.web.url() +
                            "/r/Frieren/comments/p2/post_2/': fetch_comments_full HTTP 500 Internal Server Error"));
  EXPECT_EQ(fakes.pauses, std::vector<std::chrono::milliseconds>(3, 300ms));
  auto rows = recent_signals_filtered(store.path, "local", 50, {});
  ASSERT_TRUE(rows);
  for (const Signal& s : *rows) {
    if (s.signal_kind == "reddit-post" && s.title == "Post number 2") {
      EXPECT_EQ(s.body, "");  // not NULL
    }
    if (s.signal_kind == "reddit-comment-full") {
      EXPECT_TRUE(s.title.starts_with("[comment] Post number ")) << s.title;
    }
  }

  auto second = run_once(sources, store.path, "local");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(count_rows(store.path, "reddit-post-update"), 3);
  auto third = run_once(sources, store.path, "local");
  ASSERT_TRUE(third);
  EXPECT_EQ(count_rows(store.path, "reddit-post-update"), 3);  // one a day

  auto conn = db::Connection::open(store.path);
  auto stmt = conn->prepare("SELECT title, body, language FROM sentinel_signals WHERE signal_kind = 'reddit-post-update' AND url LIKE '%p3/post_3/'");
  ASSERT_TRUE(stmt->step().value_or(false));
  const std::string day = now_text().substr(0, 10);
  EXPECT_EQ(stmt->column_text(0), fmt::format("[update {}] {}/r/Frieren/comments/p3/post_3/", day, fakes.web.url()));
  const auto doc = nlohmann::json::parse(stmt->column_text(1));
  EXPECT_EQ(stmt->column_text(1).find(' '), std::string::npos);
  EXPECT_EQ(doc["score"], 3);
  EXPECT_EQ(doc.begin().key(), "captured_at");
  EXPECT_TRUE(stmt->is_null(2));
}

TEST(SentinelCrawl, TheRedditTokenGoesToTheOAuthHostOnlyNeverWithACommentPage) {
  SentinelStore store;
  SourceFakes fakes;
  fakes.oauth_mode = true;
  fakes.web.on("POST", "/api/v1/access_token",
               FakeResponse{.body = R"({"access_token":"tok","token_type":"bearer","expires_in":3600})"});
  fakes.serve_subreddit("Frieren", 2, 1);
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Frieren", "subreddit"));
  auto added = run_once(fakes.sources(), store.path, "local");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 4u);
  int comment_pages = 0;
  for (const FakeRequest& r : fakes.web.requests()) {
    if (r.path.find("/comments/") == std::string::npos) continue;
    ++comment_pages;
    EXPECT_FALSE(r.header("Authorization")) << r.target;
  }
  EXPECT_EQ(comment_pages, 2);
  for (const FakeRequest& r : fakes.oauth.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
}

TEST(SentinelCrawl, FiveThousandPostsAreWrittenAPageAtATime) {
  SentinelStore store;
  SourceFakes fakes;
  // Every listing page holds 100 posts nobody saw before, four pages a walk:
  // more than 5,000 over the fifteen walks, so the crawl stops at 5,000.
  auto next_post = std::make_shared<std::atomic<int>>(1);
  for (const char* sort : {"top", "controversial", "new", "hot", "rising"}) {
    fakes.web.on("GET", fmt::format("/r/Frieren/{}.json", sort), [next_post](const FakeRequest& r) {
      const int page = r.param("after") ? std::stoi(r.param("after")->substr(1)) : 0;
      if (page >= 4) return FakeResponse{.body = sc_listing("Frieren", 0, 0)};
      std::string body = sc_listing("Frieren", next_post->fetch_add(100), 100);
      body.replace(body.rfind("null"), 4, fmt::format("\"p{}\"", page + 1));
      return FakeResponse{.body = body};
    });
  }
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Frieren", "subreddit"));
  auto added = run_once(fakes.sources(), store.path, "local");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(count_rows(store.path, "reddit-post"), 5000);
  EXPECT_EQ(*added, 5000u);
}

TEST(SentinelCrawl, ABusyStoreSlowsARunDownButNeverFailsIt) {
  SentinelStore store;
  SourceFakes fakes;
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "Frieren", "topic"));
  // Another writer holds the store's write lock for a while.
  auto holder = db::Connection::open(store.path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec_batch("BEGIN IMMEDIATE; INSERT INTO sentinel_watches (user_id, vertical, topic, created_at)"
                                 " VALUES ('x', 'anime-ip', 'y', 'z');"));
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    (void)holder->exec_batch("COMMIT;");
  });
  auto added = run_once(fakes.sources(), store.path, "local");
  release.join();
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 4u);
}

TEST(SentinelCrawl, AStorageFailureEndsTheRunAndKeepsWhatWasWritten) {
  SentinelStore store;
  SourceFakes fakes;
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "A", "topic"));
  auto conn = db::Connection::open(store.path);
  // Rows of the topic "B" cannot be written.
  ASSERT_TRUE(conn->exec_batch("CREATE TRIGGER no_b BEFORE INSERT ON sentinel_signals WHEN NEW.topic = 'B'"
                               " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  std::this_thread::sleep_for(5ms);  // created_at orders B first
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "B", "topic"));
  auto run = run_once(fakes.sources(), store.path, "local");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "storage: insert signal: refused");
  EXPECT_EQ(fakes.gathered.load(), 1);  // A, the older watch, comes after B and is not crawled
}

TEST(SentinelBootstrap, LargeCommunitiesBecomeWatchesWithTheirArchiveBackFilled) {
  SentinelStore store;
  SourceFakes fakes;
  // Every community has 500 subscribers but r/Frieren (499); r/ChainsawMan fails.
  fakes.web.on("GET", "/r/Frieren/about.json", FakeResponse{.body = R"({"data":{"subscribers":499}})"});
  fakes.web.on("GET", "/r/ChainsawMan/about.json", FakeResponse{.status = 503});
  for (const char* sub : {"HoshizoraAtelier", "NeonSamuraiRyu", "BocchiTheRock", "JuJutsuKaisen", "OshiNoKo", "SpyxFamily"}) {
    fakes.web.on("GET", fmt::format("/r/{}/about.json", sub), FakeResponse{.body = R"({"data":{"subscribers":500}})"});
  }
  fakes.archive.on("GET", "/reddit/search/submission/", [](const FakeRequest& r) {
    if (r.param("before")) return FakeResponse{.body = R"({"data":[]})"};
    const std::string sub = r.param("subreddit").value_or("");
    return FakeResponse{.body = fmt::format(
                            R"({{"data":[{{"id":"a1","title":"Old post","permalink":"/r/{0}/comments/a1/x/","created_utc":1600000000}},)"
                            R"({{"id":"a2","permalink":"/r/{0}/comments/a2/x/","created_utc":1500000000}},)"
                            R"({{"id":"a3","permalink":"/r/{0}/comments/a3/x/","created_utc":1400000000}}]}})",
                            sub)};
  });
  // A topic watch named like a community counts as registered.
  ASSERT_TRUE(add_watch(store.path, "local", "anime-ip", "OshiNoKo", "topic"));
  std::vector<std::function<void()>> backfills;
  const CrawlSources sources = fakes.sources();
  bootstrap_subreddit_watches(sources, store.path, [&](std::function<void()> f) { backfills.push_back(std::move(f)); });
  for (auto& f : backfills) f();

  auto watches = list_watches(store.path, "local");
  ASSERT_TRUE(watches);
  std::set<std::string> subreddits;
  for (const Watch& w : *watches) {
    if (w.watch_type == "subreddit") subreddits.insert(w.topic);
  }
  EXPECT_EQ(subreddits, (std::set<std::string>{"HoshizoraAtelier", "NeonSamuraiRyu", "BocchiTheRock", "JuJutsuKaisen",
                                               "SpyxFamily"}));
  EXPECT_EQ(backfills.size(), 5u);
  // Each back-fill: the titled post and one untitled post (the second untitled is the same key).
  EXPECT_EQ(count_rows(store.path, "reddit-post"), 10);
  // A registration or 499 subscribers: 300 ms; a failed query: 500 ms; OshiNoKo: no pause.
  // In list order: the two client titles, then Bocchi, Chainsaw Man, Frieren, Jujutsu Kaisen, Oshi no Ko, Spy.
  std::vector<std::chrono::milliseconds> expected = {300ms, 300ms, 300ms, 500ms, 300ms, 300ms, 300ms};
  EXPECT_EQ(fakes.pauses, expected);

  // A second start asks Reddit nothing.
  const size_t asked = fakes.web.requests().size();
  bootstrap_subreddit_watches(sources, store.path, [](std::function<void()>) { FAIL(); });
  EXPECT_EQ(fakes.web.requests().size(), asked + 2);  // only the two that did not qualify are asked again
}

}  // namespace
}  // namespace quil::sentinel
