// The back-fill writers over a real store made by the application's own
// set-up: what each source's record becomes as a signal row, the signal
// table's duplicate rule with and without a watch, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/store.hpp"
#include "benchmark/backfill_writers.hpp"
#include "db/db.hpp"
#include "sentinel/store.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::benchmark {
namespace {

constexpr const char* kWriterNow = "2026-01-02T03:04:05+00:00";

class BackfillWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    path_ = (dir_.path() / db::kDbFileName).string();
  }
  SignalContext context(std::optional<int64_t> watch_id = 7) const {
    return {.db_path = path_,
            .user_id = "local",
            .watch_id = watch_id,
            .topic = "葬送のフリーレン",
            .now = [] { return *util::parse_rfc3339(kWriterNow); }};
  }
  std::vector<sentinel::Signal> rows() const {
    auto got = sentinel::recent_signals_filtered(path_, "local", 1000, {});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<sentinel::Signal>{};
  }
  db::Connection open() const { return std::move(*db::Connection::open(path_)); }

  quil::testing::TempDir dir_;
  std::string path_;
};

struct WriterCase {
  const char* name;
  std::function<WriteResult(const SignalContext&)> write;
  const char* kind;
  const char* title;
  std::optional<std::string> body;
  std::optional<std::string> url;
  const char* captured_at;
};

TEST_F(BackfillWriters, EachSourceRecordBecomesItsRow) {
  signals::AniListReview only_body{.id = 1, .body = "long review", .user_name = "rev"};
  signals::AniListReview neither{.id = 2};
  const std::vector<WriterCase> cases = {
      {"mal news keeps its date",
       [](auto& c) { return save_mal_news(c, {{"PV 2", "https://mal.example/n/1", "2024-01-05T00:00:00+00:00", "ex"}}); },
       "mal-news", "PV 2", "ex", "https://mal.example/n/1", "2024-01-05T00:00:00+00:00"},
      {"mal forum", [](auto& c) { return save_mal_forum(c, {{"Ep 3", "https://mal.example/f/3", "wow", {}, 4}}); },
       "mal-forum", "Ep 3", "wow", "https://mal.example/f/3", kWriterNow},
      {"mal review", [](auto& c) { return save_mal_reviews(c, {{"kat", 9, "great", 3, "https://mal.example/r/1"}}); },
       "mal-review", "kat (score 9)", "great", "https://mal.example/r/1", kWriterNow},
      {"youtube without a link",
       [](auto& c) { return save_youtube_hits(c, {{.title = "PV", .description = "d", .published_at = "2024-02-01T00:00:00Z"}}); },
       "youtube", "PV", "d", std::nullopt, "2024-02-01T00:00:00Z"},
      {"tweet without a date",
       [](auto& c) { return save_nitter_tweets(c, {{"fan", "Fan", "", "so good", "https://x.example/fan/1", 1, 2, 30}}); },
       "x-nitter", "@fan (30 likes / 2 RTs)", "so good", "https://x.example/fan/1", kWriterNow},
      {"tweet with its date",
       [](auto& c) { return save_nitter_tweets(c, {{"fan", "Fan", "Mar 3, 2024", "t", "https://x.example/fan/2", 0, 0, 0}}); },
       "x-nitter", "@fan (0 likes / 0 RTs)", "t", "https://x.example/fan/2", "Mar 3, 2024"},
      {"tiktok", [](auto& c) { return save_tiktok_videos(c, {{"123", "cook", 5, 900, 3, 2, 1}}); }, "tiktok",
       "@cook (5 likes / 900 views)", "likes=5 views=900 comments=3 shares=2 saves=1",
       "https://www.tiktok.com/@cook/video/123", kWriterNow},
      {"anilist review with only a body", [=](auto& c) { return save_anilist_reviews(c, {only_body}); },
       "anilist-review", "rev (AniList review)", "long review", std::nullopt, kWriterNow},
      {"anilist review with neither", [=](auto& c) { return save_anilist_reviews(c, {neither}); }, "anilist-review",
       "anon (AniList review)", std::nullopt, std::nullopt, kWriterNow},
      {"anilist thread without a title", [](auto& c) { return save_anilist_threads(c, {{.id = 5, .site_url = "https://al.example/t/5"}}); },
       "anilist-thread", "(no title)", std::nullopt, "https://al.example/t/5", kWriterNow},
      {"thread comment without a user", [](auto& c) { return save_anilist_thread_comments(c, {{.id = 9, .comment = "c"}}); },
       "anilist-thread-comment", "anon (thread comment)", "c", std::nullopt, kWriterNow},
      {"instagram without a title", [](auto& c) { return save_instagram_posts(c, {{"https://ig.example/p/1/", "", "desc", {}}}); },
       "instagram", "Instagram post", "desc", "https://ig.example/p/1/", kWriterNow},
      {"reddit post at its own second",
       [](auto& c) { return save_reddit_hits(c, {{.title = "t", .selftext = "s", .permalink = "https://reddit.com/r/a/1", .created_utc = 1700000000.9}}); },
       "reddit", "t", "s", "https://reddit.com/r/a/1", "2023-11-14T22:13:20+00:00"},
      {"reddit post without a time",
       [](auto& c) { return save_reddit_hits(c, {{.title = "t0", .permalink = "https://reddit.com/r/a/0", .created_utc = 0}}); },
       "reddit", "t0", "", "https://reddit.com/r/a/0", kWriterNow},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open().exec_batch("DELETE FROM sentinel_signals"));
    auto added = c.write(context());
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, 1u);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    const sentinel::Signal& s = stored[0];
    EXPECT_EQ(s.user_id, "local");
    EXPECT_EQ(s.watch_id, 7);
    EXPECT_EQ(s.vertical, "anime-ip");
    EXPECT_EQ(s.topic, "葬送のフリーレン");
    EXPECT_EQ(s.signal_kind, c.kind);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.url, c.url);
    EXPECT_EQ(s.captured_at, c.captured_at);
    EXPECT_EQ(s.language, std::nullopt);
  }
}

TEST_F(BackfillWriters, InstagramTitlesAreCutByCharactersNotBytes) {
  std::string kana;
  for (int i = 0; i < 130; ++i) kana += "あ";
  ASSERT_TRUE(save_instagram_posts(context(), {{"https://ig.example/p/2/", kana, "", {}}}));
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "あ";
  EXPECT_EQ(rows().at(0).title, expected);
}

TEST_F(BackfillWriters, ARepeatedBatchIsStoredOnceWithAWatchAndWithout) {
  const std::vector<signals::MalForumTopic> topics = {{"Ep 1", "https://mal.example/f/1", "a", {}, 1},
                                                      {"Ep 2", "https://mal.example/f/2", "b", {}, 1}};
  for (std::optional<int64_t> watch : {std::optional<int64_t>(3), std::optional<int64_t>()}) {
    SCOPED_TRACE(watch ? "with a watch" : "without a watch");
    ASSERT_TRUE(open().exec_batch("DELETE FROM sentinel_signals"));
    EXPECT_EQ(save_mal_forum(context(watch), topics).value(), 2u);
    EXPECT_EQ(save_mal_forum(context(watch), topics).value(), 0u);
    EXPECT_EQ(rows().size(), 2u);
  }
  // Without a watch the link is what tells posts apart: a post under a new
  // title but the same link is the same post; without a link, the title.
  ASSERT_TRUE(open().exec_batch("DELETE FROM sentinel_signals"));
  ASSERT_TRUE(save_tiktok_videos(context(std::nullopt), {{"1", "cook", 5, 10, 0, 0, 0}}));
  EXPECT_EQ(save_tiktok_videos(context(std::nullopt), {{"1", "cook", 6, 12, 0, 0, 0}}).value(), 0u);
  EXPECT_EQ(save_tiktok_videos(context(std::nullopt), {{"2", "cook", 6, 12, 0, 0, 0}}).value(), 1u);
  EXPECT_EQ(save_anilist_threads(context(std::nullopt), {{.id = 1, .title = "t"}}).value(), 1u);
  EXPECT_EQ(save_anilist_threads(context(std::nullopt), {{.id = 2, .title = "t"}}).value(), 0u);
  // An empty link names no post either: reviews whose source gave no link
  // are told apart by their titles, and each is still stored once.
  const std::vector<signals::MalReview> unlinked = {{"kat", 9, "great", 1, ""}, {"ren", 7, "fine", 1, ""}};
  EXPECT_EQ(save_mal_reviews(context(std::nullopt), unlinked).value(), 2u);
  EXPECT_EQ(save_mal_reviews(context(std::nullopt), unlinked).value(), 0u);
  // With a watch the counts in a TikTok title make a changed video a new row.
  EXPECT_EQ(save_tiktok_videos(context(4), {{"1", "cook", 5, 10, 0, 0, 0}}).value(), 1u);
  EXPECT_EQ(save_tiktok_videos(context(4), {{"1", "cook", 7, 10, 0, 0, 0}}).value(), 1u);
}

TEST_F(BackfillWriters, AnEmptyListNeverOpensTheStore) {
  SignalContext nowhere = context();
  nowhere.db_path = (dir_.path() / "missing" / "quil.db").string();
  EXPECT_EQ(save_mal_news(nowhere, {}).value(), 0u);
  EXPECT_EQ(save_reddit_hits(nowhere, {}).value(), 0u);
  auto failed = save_mal_news(nowhere, {{"t", "u", "d", "e"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("open: ")) << failed.error();
  auto reddit = save_reddit_hits(nowhere, {{.title = "t"}});
  ASSERT_FALSE(reddit);
  EXPECT_TRUE(reddit.error().starts_with("save_reddit_hits open: ")) << reddit.error();
}

TEST_F(BackfillWriters, AFailedInsertKeepsTheRowsBeforeIt) {
  ASSERT_TRUE(open().exec_batch("CREATE TRIGGER refuse_bad BEFORE INSERT ON sentinel_signals WHEN NEW.title = 'bad'"
                                " BEGIN SELECT RAISE(ABORT, 'row refused'); END;"));
  auto news = save_mal_news(context(), {{"good", "u1", "d", "e"}, {"bad", "u2", "d", "e"}, {"late", "u3", "d", "e"}});
  ASSERT_FALSE(news);
  EXPECT_EQ(news.error(), "insert_signal: row refused");
  auto reddit = save_reddit_hits(context(), {{.title = "fine", .permalink = "p1"}, {.title = "bad", .permalink = "p2"}});
  ASSERT_FALSE(reddit);
  EXPECT_EQ(reddit.error(), "save_reddit_hits insert: row refused");
  std::vector<std::string> titles;
  for (const auto& s : rows()) titles.push_back(s.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"fine", "good"}));
}

TEST(RedditCapturedAt, OnlyInstantsThatHaveACalendarDay) {
  EXPECT_EQ(reddit_captured_at(1700000000.9), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(reddit_captured_at(1.0), "1970-01-01T00:00:01+00:00");
  EXPECT_EQ(reddit_captured_at(0), std::nullopt);
  EXPECT_EQ(reddit_captured_at(-5), std::nullopt);
  EXPECT_EQ(reddit_captured_at(std::nan("")), std::nullopt);
  EXPECT_EQ(reddit_captured_at(1e300), std::nullopt);
}

}  // namespace
}  // namespace quil::benchmark
