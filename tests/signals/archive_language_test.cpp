// The language every Reddit and archive record carries, and the archive's
// back-fill against a loopback fake of PullPush: paging backwards through
// "before", the page sizes, and the pages that end it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "signals/fixtures.hpp"
#include "signals/language.hpp"
#include "signals/pullpush.hpp"
#include "support/fake_http_server.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using namespace std::chrono_literals;

TEST(DetectLanguage, NamesTheLanguageInShortOrThreeLetterCodes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"The second season of this show is even better than the first one, I loved every episode.", "en"},
      {"このアニメの第二期は本当に素晴らしかったです。毎週の放送がとても楽しみでした。", "ja"},
      {"La segunda temporada de esta serie es todavía mejor que la primera, me encantó cada episodio.", "es"},
      {"A segunda temporada desta série é ainda melhor do que a primeira, adorei cada episódio.", "pt"},
      {"이 애니메이션의 두 번째 시즌은 정말 훌륭했습니다. 매주 방송을 기다렸어요.", "ko"},
      {"这部动画的第二季真的非常精彩，我每个星期都在等待新的一集播出。", "zh"},
      {"這部動畫的第二季真的非常精彩，我每個星期都在等待新的一集播出。", "zh"},
      {"La deuxième saison de cette série est encore meilleure que la première, j'ai adoré chaque épisode.", "fra"},
      {"Die zweite Staffel dieser Serie ist noch besser als die erste, ich habe jede Folge geliebt.", "deu"},
      // Seven characters or fewer after trimming: no guess.
      {"  anime!  ", std::nullopt},
      {"\n\t葬送のフリーレン\n", "ja"},
      {"", std::nullopt},
      {"12345678 !!! ???", std::nullopt},
      // Letters that read as no language are no guess, not English.
      {"zzzzzzzz qqqqqqq", std::nullopt},
      {"xkcd brb omg wtf lmao", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(detect_language(text), expected) << text;
}

TEST(DetectLanguage, CldCodesBecomeIso639Three) {
  EXPECT_EQ(iso639_3_of_cld2("en"), "eng");
  EXPECT_EQ(iso639_3_of_cld2("zh-Hant"), "cmn");
  EXPECT_EQ(iso639_3_of_cld2("un"), std::nullopt);
}

std::string pp_post(int i, double created, std::string_view extra = "") {
  return fmt::format(R"({{"id":"p{0}","title":"Archived post number {0}","selftext":"","permalink":"/r/anime/comments/p{0}/x/",)"
                     R"("subreddit":"anime","score":{0},"num_comments":2,"created_utc":{1},"author":"u{0}"{2}}})",
                     i, created, extra);
}

// Posts first..first+count-1, each a second older than the one before.
std::string pp_page(int first, int count, double newest) {
  std::string data;
  for (int i = 0; i < count; ++i) data += (i ? "," : "") + pp_post(first + i, newest - i);
  return "{\"data\":[" + data + "]}";
}

struct ArchiveFake {
  FakeHttpServer server;
  testing::PausedTime time;
  PullPushClient client() {
    return PullPushClient(PullPushOptions{.address = SourceAddress::at(server.url()), .sleep = time.sleeper()});
  }
};

TEST(PullPushTest, PagesGoBackThroughBeforeUntilAnEmptyPage) {
  ArchiveFake fake;
  fake.server.on("GET", "/reddit/search/submission/", [](const FakeRequest& r) {
    const auto before = r.param("before");
    if (!before) return FakeResponse{.body = pp_page(0, 100, 1700000000.75)};
    if (before == "1699999901") return FakeResponse{.body = pp_page(100, 30, 1699999900.0)};
    return FakeResponse{.body = R"({"data":[]})"};
  });
  auto posts = fake.client().backfill_subreddit_posts("anime", 5000);
  ASSERT_TRUE(posts) << posts.error().text;
  ASSERT_EQ(posts->size(), 130u);
  const auto sent = fake.server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/reddit/search/submission/?subreddit=anime&size=100&sort=desc&sort_type=created_utc");
  EXPECT_EQ(sent[1].target, sent[0].target + "&before=1699999901");
  EXPECT_EQ(sent[2].target, sent[0].target + "&before=1699999871");
  EXPECT_EQ(sent[0].header("User-Agent"), "Quil/0.1 (overseas-sentinel via PullPush)");
  EXPECT_EQ(fake.time.waits(), (std::vector<std::chrono::milliseconds>{200ms, 200ms}));

  const PullPushPost& p = posts->front();
  EXPECT_EQ(p.id, "p0");
  EXPECT_EQ(p.name, "t3_p0");
  EXPECT_EQ(p.permalink, "https://reddit.com/r/anime/comments/p0/x/");
  EXPECT_EQ(p.language, "en");
  EXPECT_EQ(p.num_comments, 2);

  // A maximum of 150 asks for 100, then the 50 still missing.
  ArchiveFake capped;
  capped.server.on("GET", "/reddit/search/submission/", [](const FakeRequest& r) {
    const int size = std::stoi(r.param("size").value_or("0"));
    return FakeResponse{.body = pp_page(r.param("before") ? 100 : 0, size, r.param("before") ? 1699999000.0 : 1700000000.0)};
  });
  auto some = capped.client().backfill_subreddit_posts("anime", 150);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 150u);
  ASSERT_EQ(capped.server.requests().size(), 2u);
  EXPECT_EQ(capped.server.requests()[1].param("size"), "50");
}

TEST(PullPushTest, APageThatMakesNoProgressEndsTheBackFillWithoutDuplicates) {
  // An archive that ignores the bound answers the same page every time.
  ArchiveFake fake;
  fake.server.on("GET", "/reddit/search/submission/", FakeResponse{.body = pp_page(0, 3, 1700000000.0)});
  auto posts = fake.client().backfill_subreddit_posts("anime", 5000);
  ASSERT_TRUE(posts) << posts.error().text;
  EXPECT_EQ(posts->size(), 3u);
  EXPECT_EQ(fake.server.requests().size(), 2u);

  // A second page whose oldest post sits at the bound itself, one post new.
  ArchiveFake stuck;
  stuck.server.on("GET", "/reddit/search/submission/", [](const FakeRequest& r) {
    if (!r.param("before")) return FakeResponse{.body = pp_page(0, 2, 1700000001.0)};
    return FakeResponse{.body = "{\"data\":[" + pp_post(7, 1700000003.0) + "," + pp_post(1, 1700000000.0) + "]}"};
  });
  auto some = stuck.client().backfill_subreddit_posts("anime", 5000);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 3u);
  EXPECT_EQ((*some)[2].id, "p7");
  EXPECT_EQ(stuck.server.requests().size(), 2u);

  // Pages whose posts all lack an id, or whose oldest post has no time, end it.
  for (const char* body : {R"({"data":[{"title":"no id"}]})", R"({"data":[{"id":"a","title":"t"}]})"}) {
    ArchiveFake ends;
    ends.server.on("GET", "/reddit/search/submission/", FakeResponse{.body = body});
    ASSERT_TRUE(ends.client().backfill_subreddit_posts("anime", 5000));
    EXPECT_EQ(ends.server.requests().size(), 1u) << body;
  }
}

TEST(PullPushTest, ABadPageOrNameFailsAndLosesNothingElse) {
  const std::pair<FakeResponse, const char*> pages[] = {
      {FakeResponse{.status = 502}, "pullpush HTTP 502 Bad Gateway"},
      {FakeResponse{.body = R"({"data":[{"id":"a","score":1.5}]})"},
       "pullpush parse: invalid type: floating point `1.5`, expected i64 at data[0].score"},
      {FakeResponse{.body = R"({"items":[]})"}, "pullpush parse: missing field `data`"},
  };
  for (const auto& [page, error] : pages) {
    ArchiveFake fake;
    fake.server.on("GET", "/reddit/search/submission/", page);
    auto failed = fake.client().backfill_subreddit_posts("anime", 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, error);
  }
  // Relative, absolute and empty permalinks; no name, no author.
  ArchiveFake fake;
  fake.server.on("GET", "/reddit/search/submission/", FakeResponse{.body = R"({"data":[
      {"id":"a","permalink":"https://old.reddit.com/r/x/1","created_utc":5},
      {"id":"b","permalink":"","created_utc":4}]})"});
  auto posts = fake.client().backfill_subreddit_posts("anime", 2);
  ASSERT_TRUE(posts) << posts.error().text;
  ASSERT_EQ(posts->size(), 2u);
  EXPECT_EQ((*posts)[0].permalink, "https://old.reddit.com/r/x/1");
  EXPECT_EQ((*posts)[1].permalink, "");
  EXPECT_EQ((*posts)[1].name, "t3_b");
  EXPECT_EQ((*posts)[1].author, "[deleted]");

  for (const char* bad : {"a", "anime&size=1000", "../x", "this_name_is_far_too_long"}) {
    auto refused = fake.client().backfill_subreddit_posts(bad, 10);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_EQ(fake.server.requests().size(), 1u);
}

}  // namespace
}  // namespace quil::signals
