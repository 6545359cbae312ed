// The anime vertical's gathering against a loopback fake of every source:
// the answer's order and filter, the alias's second pass, requests asked
// once, and the bounds: a failing and a hanging source cost only their own
// signals, within the deadline.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "verticals/anime/anime_vertical.hpp"
#include "verticals/signals_cache.hpp"

namespace quil::verticals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using signals::SourceAddress;

void no_pause(std::chrono::milliseconds) {}

// Each client keeps its own connection to the one fake open between
// requests, and the fake holds a thread per open connection.
constexpr size_t kGatherFakeThreads = 48;

// Every client pointed at the fake, each service under a path of its own;
// no pause waits for real.
AnimeSources sources_at(const std::string& base) {
  auto at = [&](std::string_view path) { return SourceAddress::at(base + std::string(path)); };
  return AnimeSources{
      .anilist = signals::AniListClient(signals::AniListOptions{.address = at("/anilist")}),
      .youtube = signals::YouTubeClient(signals::YouTubeOptions{.api_key = "yt-key", .address = at("/yt")}),
      .reddit = signals::RedditClient(signals::RedditOptions{.web = at("/rd"), .oauth = at("/rd"), .sleep = no_pause}),
      .news = signals::GoogleNewsClient(signals::GoogleNewsOptions{.address = at("/gnews")}),
      .mal = signals::MalClient(signals::MalClientOptions{.address = at("/v4"), .sleep = no_pause}),
      .mal_forum = signals::MalForumClient(signals::MalForumOptions{.address = at("/mal"), .sleep = no_pause}),
      .tiktok = signals::TikTokClient(signals::TikTokOptions{.ads = at("/tt"), .web = at("/tt"), .sleep = no_pause}),
      .bluesky = signals::BlueskyClient(signals::BlueskyOptions{.address = at("/bsky")}),
      .mastodon = signals::MastodonClient(signals::MastodonOptions{.address = at("/masto")}),
      .twitter = signals::TwitterClient(signals::ThreadsOptions{.address = at("/th")}),
      .tumblr = signals::TumblrClient(signals::TumblrOptions{.address = at("/tum")}),
      .threads = signals::ThreadsClient(signals::ThreadsOptions{.address = at("/th")}),
      .twitter_indirect = signals::TwitterIndirectClient(signals::TwitterIndirectOptions{.address = at("/fx")}),
      .ann = signals::AnnClient(signals::AnnOptions{.address = at("/ann")}),
      .animesuki = signals::AnimeSukiClient(signals::AnimeSukiOptions{.address = at("/suki")}),
      .amiami = signals::AmiAmiClient(signals::AmiAmiOptions{.address = at("/shop")}),
  };
}

// Answers naming the title "Frieren" (and one Bluesky post that does not);
// the AniList search gives the English alias "Frieren Season 2".
void serve_gathering(FakeHttpServer& fake) {
  fake.on("POST", "/anilist", [](const FakeRequest& r) {
    const auto query = nlohmann::json::parse(r.body)["query"].get<std::string>();
    if (query == signals::kAniListSearchQuery) {
      return FakeResponse{.body = R"({"data":{"Page":{"media":[{"id":7,"title":{"romaji":"Sousou no Frieren",)"
                                  R"("english":"Frieren Season 2"},"siteUrl":"https://anilist.co/anime/7"}]}}})"};
    }
    if (query == signals::kAniListThreadsQuery) {
      return FakeResponse{.body = R"({"data":{"Page":{"threads":[{"id":5,"title":"Ep 1","siteUrl":"https://anilist.co/forum/thread/5"}]}}})"};
    }
    if (query == signals::kAniListThreadCommentsQuery) {
      return FakeResponse{.body = R"({"data":{"Page":{"threadComments":[{"id":9,"comment":"nice"}]}}})"};
    }
    return FakeResponse{.body = R"({"data":{"Page":{"reviews":[],"recommendations":[]}}})"};
  });
  fake.on("GET", "/gnews/rss/search", [](const FakeRequest& r) {
    return FakeResponse{.body = fmt::format("<rss><item><title>Frieren news {0}</title><link>https://news.example/{0}</link></item>"
                                            "<item><title>Cooking news</title><link>https://news.example/c</link></item></rss>",
                                            r.param("hl").value_or("?")),
                        .content_type = "application/rss+xml"};
  });
  fake.on("GET", "/v4/anime", FakeResponse{.body = R"({"data":[]})"});
  fake.on("GET", "/yt/youtube/v3/search",
          FakeResponse{.body = R"({"items":[{"id":{"videoId":"v1"},"snippet":{"title":"Frieren PV","description":"",)"
                               R"("channelTitle":"Official","publishedAt":"2024-01-01T00:00:00Z"}}]})"});
  fake.on("GET", "/rd/search.json",
          FakeResponse{.body = R"({"data":{"children":[{"kind":"t3","data":{"subreddit":"anime","title":"Frieren wins",)"
                               R"("selftext":"","permalink":"/r/anime/comments/p1/f/","name":"t3_p1"}}],"after":null}})"});
  fake.on("GET", "/rd/r/anime/comments/p1/f.json", FakeResponse{.body = R"([{},{"data":{"children":[]}}])"});
  fake.on("GET", "/tt/business/creativecenter/inspiration/popular/hashtag/pc/en",
          FakeResponse{.body = R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"dehydratedState":{"queries":[)"
                               R"({"state":{"data":{"pages":[{"list":[{"hashtagName":"frierenseason2","rank":3}]}]}}}]}}}}</script>)",
                       .content_type = "text/html"});
  fake.on("GET", "/bsky/xrpc/app.bsky.feed.searchPosts",
          FakeResponse{.body = R"({"posts":[{"uri":"at://did:plc:x/app.bsky.feed.post/3k1","author":{"handle":"fan.bsky.social"},)"
                               R"("record":{"text":"Frieren fan art"},"indexedAt":"2024-01-01T00:00:00Z"},{"uri":"at://did:plc:x/app.bsky.feed.post/3k2",)"
                               R"("author":{"handle":"fan.bsky.social"},"record":{"text":"my lunch"},"indexedAt":"2024-01-01T00:00:00Z"}]})"});
  for (const char* tag : {"Frieren", "FrierenSeason2"}) {
    fake.on("GET", fmt::format("/masto/api/v1/timelines/tag/{}", tag),
            FakeResponse{.body = fmt::format(R"([{{"id":"1","content":"<p>{0} rewatch</p>","account":{{"username":"fan"}},)"
                                             R"("url":"https://mastodon.example/@fan/{0}"}}])", tag)});
    fake.on("GET", fmt::format("/th/tag/{}", tag),
            FakeResponse{.body = fmt::format(R"(<script type="application/json">{{"data":{{"data":{{"edges":[{{"node":{{"id":"th-{0}",)"
                                             R"("caption":{{"text":"Frieren tonight"}},"user":{{"username":"fan"}}}}}}]}}}}}}</script>)", tag),
                         .content_type = "text/html"});
  }
  fake.on("GET", "/ann/news/", FakeResponse{.body = R"(<a href="/news/2024/frieren"><h3>Frieren news</h3></a><p>Intro</p>)",
                                            .content_type = "text/html"});
  fake.on("GET", "/suki/search.php",
          FakeResponse{.body = R"(<li id="post_1"><a class="title" href="showthread.php?t=9">Frieren thread</a></li>)",
                       .content_type = "text/html"});
  fake.on("GET", "/shop/eng/search/list/",
          FakeResponse{.body = R"(<a href="/eng/detail/?gcode=FIG-1"><img alt="Frieren figure"></a>)", .content_type = "text/html"});
}

size_t requests_to(const FakeHttpServer& fake, std::string_view path) {
  size_t n = 0;
  for (const FakeRequest& r : fake.requests()) n += r.path == path ? 1 : 0;
  return n;
}

std::vector<std::string> sources_of(const std::vector<signals::ExternalSignal>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (out.empty() || out.back() != s.source) out.push_back(s.source);
  }
  return out;
}

TEST(AnimeGathering, EverySourceAnswersInStepOrderFilteredToTheTitle) {
  quil::testing::ScopedEnv env;
  env.set(std::string(kNewsLangsEnv), "en, ja");
  auto lane = std::make_shared<util::WorkLane>(util::ThreadName("test-gather"), 8);
  FakeHttpServer fake(kGatherFakeThreads);
  serve_gathering(fake);
  auto vertical = make_anime_vertical(sources_at(fake.url()), lane);
  auto got = vertical->external_signals("Frieren");
  ASSERT_TRUE(got);

  EXPECT_EQ(sources_of(*got),
            (std::vector<std::string>{"anilist", "anilist-thread", "anilist-thread-comment", "news-en", "news-ja", "youtube",
                                      "reddit", "tiktok", "bluesky", "mastodon", "threads", "ann", "animesuki", "amiami",
                                      "mastodon", "threads"}));
  std::map<std::string, int> count;
  for (const auto& s : *got) {
    ++count[s.source];
    EXPECT_EQ(s.topic, "Frieren");
  }
  // A Mastodon status keeps its words under "content": the name test reads
  // them, so both tags' statuses that name the title stay.
  EXPECT_EQ(count["mastodon"], 2);
  EXPECT_EQ(requests_to(fake, "/masto/api/v1/timelines/tag/FrierenSeason2"), 1u);
  EXPECT_EQ(count["news-en"], 1) << "the cooking item does not name the title";
  EXPECT_EQ(count["news-ja"], 2) << "news of other languages is not tested";
  EXPECT_EQ(count["bluesky"], 1) << "the lunch post does not name the title, and the alias's search finds nothing new";
  // One Threads tag page a name, read once for the X mentions and Threads
  // sources together; the alias adds its own tag's page.
  EXPECT_EQ(count["threads"], 2);
  EXPECT_EQ(requests_to(fake, "/th/tag/Frieren"), 1u);
  EXPECT_EQ(requests_to(fake, "/th/tag/FrierenSeason2"), 1u);
  // The per-name sources are asked for both names.
  EXPECT_EQ(requests_to(fake, "/bsky/xrpc/app.bsky.feed.searchPosts"), 2u);
  EXPECT_EQ(requests_to(fake, "/ann/news/"), 2u);
  EXPECT_EQ(requests_to(fake, "/gnews/rss/search"), 2u);
  // The Jikan search and its Japanese retry found nothing: no per-id request.
  EXPECT_EQ(requests_to(fake, "/v4/anime"), 2u);
  EXPECT_EQ(fake.requests().size(), requests_to(fake, "/v4/anime") + 5 + 2 + 1 + 2 + 1 + 2 * 9 + 1) << "nothing else";
}

TEST(AnimeGathering, ANameWhoseRequestEqualsTheTitlesIsNotAskedAgain) {
  auto lane = std::make_shared<util::WorkLane>(util::ThreadName("test-gather"), 8);
  FakeHttpServer fake(kGatherFakeThreads);
  serve_gathering(fake);
  // The English alias "Frieren " differs from the topic but sends the same
  // tag and page requests.
  fake.on("POST", "/anilist", FakeResponse{.body = R"({"data":{"Page":{"media":[{"id":7,"title":{"english":"Frieren "}}]}}})"});
  auto got = make_anime_vertical(sources_at(fake.url()), lane)->external_signals("Frieren");
  ASSERT_TRUE(got);
  EXPECT_EQ(requests_to(fake, "/masto/api/v1/timelines/tag/Frieren"), 1u);
  EXPECT_EQ(requests_to(fake, "/th/tag/Frieren"), 1u);
  EXPECT_EQ(requests_to(fake, "/bsky/xrpc/app.bsky.feed.searchPosts"), 2u) << "the search text itself differs";
  std::map<std::string, int> count;
  for (const auto& s : *got) ++count[s.source];
  EXPECT_EQ(count["bluesky"], 1) << "the same post found again is kept once";
}

TEST(AnimeGathering, AFailingAndAHangingSourceCostOnlyTheirOwnSignals) {
  quil::testing::LogCapture log("quil::verticals");
  auto lane = std::make_shared<util::WorkLane>(util::ThreadName("test-gather"), 8);
  FakeHttpServer fake(kGatherFakeThreads);  // after the lane: it goes first and ends the hanging answer
  serve_gathering(fake);
  const AnimeSources sources = sources_at(fake.url());
  // A first gathering, unhurried, opens the clients' connections (copies of
  // a client share them): the fake's listener takes only a few new
  // connections at once (a burst waits a second for the system's retry),
  // where a real service takes many.
  ASSERT_TRUE(make_anime_vertical(sources, lane)->external_signals("Sousou no Frieren"));
  const GatherBounds bounds{.total = std::chrono::milliseconds(900), .per_source = std::chrono::milliseconds(600)};
  auto vertical = make_anime_vertical(sources, lane, bounds);
  fake.on("POST", "/anilist", FakeResponse{.status = 503});
  // The hanging source would answer a post naming the title, too late.
  fake.on("GET", "/bsky/xrpc/app.bsky.feed.searchPosts",
          FakeResponse{.body = R"({"posts":[{"uri":"at://did:plc:x/app.bsky.feed.post/3k9","author":{"handle":"a.b"},)"
                               R"("record":{"text":"Frieren late"},"indexedAt":"2024-01-01T00:00:00Z"}]})",
                       .delay = std::chrono::seconds(2)});

  const auto started = std::chrono::steady_clock::now();
  auto got = vertical->external_signals("Frieren");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got);
  // Answered at the deadline, well before the hanging source answers.
  EXPECT_LT(took, std::chrono::milliseconds(1800));
  const auto seen = sources_of(*got);
  for (const char* source : {"news-en", "news-es", "youtube", "reddit", "tiktok", "threads", "ann", "animesuki", "amiami"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), source), seen.end()) << source;
  }
  for (const char* source : {"anilist", "bluesky"}) {
    EXPECT_EQ(std::find(seen.begin(), seen.end(), source), seen.end()) << source;
  }
  EXPECT_TRUE(log.contains("AniList query failed for 'Frieren': data source: ")) << log.text();
  // The hanging request is cancelled at its bound, long before its answer
  // would come: the lane's thread is free again.
  EXPECT_TRUE(quil::testing::eventually([&] { return log.contains("Bluesky failed for 'Frieren': "); },
                                        std::chrono::milliseconds(1000)))
      << log.text();
  EXPECT_TRUE(quil::testing::eventually([&] { return lane->busy() == 0; }, std::chrono::milliseconds(1000)));
}

// A post of a forum topic page, as MyAnimeList writes it.
std::string forum_page_post(int64_t id) {
  return fmt::format(R"(<div class="forum-topic-message message" id="msg{0}" data-id="{0}" data-user="fan{0}">)"
                     R"(<div class="date" data-time="1700000000">x</div><div class="content" id="message{0}">)"
                     R"(<table><tr><td>Frieren post {0}</td></tr></table><div class="postActions">Reply</div></div>)",
                     id);
}

TEST(AnimeGathering, ALargeForumIsReadWithinTheSourcesBoundAndWhatItReadIsKept) {
  // Four topics of thirty pages each, every page a moment away: more than
  // the source's bound lets it read. What was read before the bound and
  // the statistics after it are in the answer, the cut is said in one line,
  // and the answer is not cached.
  quil::testing::LogCapture log("quil::verticals");
  auto lane = std::make_shared<util::WorkLane>(util::ThreadName("test-gather"), 8);
  FakeHttpServer fake(kGatherFakeThreads);
  serve_gathering(fake);
  fake.on("GET", "/v4/anime", FakeResponse{.body = R"({"data":[{"mal_id":52991,"title":"Sousou no Frieren",)"
                                                   R"("url":"https://myanimelist.net/anime/52991"}]})"});
  for (const char* list : {"reviews", "recommendations", "news", "forum"}) {
    fake.on("GET", fmt::format("/v4/anime/52991/{}", list), FakeResponse{.body = R"({"data":[]})"});
  }
  fake.on("GET", "/v4/anime/52991/statistics", FakeResponse{.body = R"({"data":{"watching":10,"completed":5}})"});
  fake.on("GET", "/mal/anime/52991/_/forum",
          FakeResponse{.body = R"(<a href="/forum/?topicid=1">Frieren Ep 1</a><a href="/forum/?topicid=2">Frieren Ep 2</a>)"
                               R"(<a href="/forum/?topicid=3">Frieren Ep 3</a><a href="/forum/?topicid=4">Frieren Ep 4</a>)",
                       .content_type = "text/html"});
  fake.on("GET", "/mal/forum/", [](const FakeRequest& r) {
    const int64_t topic = std::stoll(r.param("topicid").value_or("0"));
    const int64_t show = std::stoll(r.param("show").value_or("0"));
    std::string page = fmt::format(R"(<a href="/forum/?topicid={}&amp;show=1450">30</a>)", topic);
    for (int64_t i = 0; i < 10; ++i) page += forum_page_post(topic * 100000 + show + i);
    return FakeResponse{.body = page, .content_type = "text/html", .delay = std::chrono::milliseconds(300)};
  });
  // Slow pages of few posts: the bound, not the reading of what came, ends
  // the scrape, however busy the machine. The reserve covers the last page,
  // reading the posts read and the statistics request.
  const GatherBounds bounds{.total = std::chrono::seconds(10),
                            .per_source = std::chrono::seconds(7),
                            .forum_reserve = std::chrono::seconds(3)};
  auto vertical = make_anime_vertical(sources_at(fake.url()), lane, bounds);
  auto got = vertical->gather("Frieren");
  ASSERT_TRUE(got);
  size_t posts = 0;
  bool stats = false;
  for (const auto& s : got->signals) {
    posts += s.source == "mal-forum-post" ? 1 : 0;
    stats = stats || s.source == "mal-stats";
  }
  EXPECT_GT(posts, 0u) << log.text();
  EXPECT_LT(posts, 4u * 30u * 10u);
  EXPECT_TRUE(stats) << log.text();
  EXPECT_FALSE(got->whole);
  EXPECT_TRUE(log.contains("signal source mal cut short for 'Frieren': its forum scrape stopped at its bound"))
      << log.text();

  // Through the cache: the cut answer is not kept for the next ask.
  quil::testing::TempDir dir;
  ASSERT_TRUE(app::open_store(dir.path()));
  const std::string db = (dir.path() / db::kDbFileName).string();
  auto cached = cached_external_signals(db, *vertical, "Frieren", std::nullopt);
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->empty());
  EXPECT_FALSE(read_cache(db, "anime-ip", "Frieren", kSignalCacheMaxAgeSecs, unix_secs(signals::system_now())));
}

TEST(AnimeGathering, ASourceWhoseTurnComesAfterItsBoundIsNamed) {
  // One lane thread, held by a slow AniList: every other source's turn
  // comes after its bound, and each is named as skipped.
  quil::testing::LogCapture log("quil::verticals");
  auto lane = std::make_shared<util::WorkLane>(util::ThreadName("test-gather"), 1);
  FakeHttpServer fake(kGatherFakeThreads);
  serve_gathering(fake);
  fake.on("POST", "/anilist", FakeResponse{.status = 503, .delay = std::chrono::milliseconds(900)});
  const GatherBounds bounds{.total = std::chrono::milliseconds(1500), .per_source = std::chrono::milliseconds(500)};
  auto got = make_anime_vertical(sources_at(fake.url()), lane, bounds)->gather("Frieren");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->whole);
  EXPECT_TRUE(quil::testing::eventually(
      [&] { return log.contains("signal source news-en skipped for 'Frieren': its turn came after its bound") ||
                   log.contains("signal source news-en cut short for 'Frieren': no answer within its bound"); },
      std::chrono::milliseconds(3000)))
      << log.text();
}

TEST(AnimeGathering, EverySourceFailingGivesAnEmptyListAndAWarningEach) {
  quil::testing::LogCapture log("quil::verticals");
  auto lane = std::make_shared<util::WorkLane>(util::ThreadName("test-gather"), 8);
  FakeHttpServer fake(kGatherFakeThreads);  // every route answers 404
  auto got = make_anime_vertical(sources_at(fake.url()), lane)->external_signals("Frieren");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  for (const char* line : {"AniList query failed for 'Frieren'", "[google_news] lang=en failed for 'Frieren'",
                           "MAL search failed for 'Frieren'", "YouTube query failed for 'Frieren'",
                           "Reddit failed for 'Frieren'", "TikTok Creative Center failed for 'Frieren'",
                           "Bluesky failed for 'Frieren'", "Mastodon failed for 'Frieren'",
                           "Tumblr failed for 'Frieren'", "ANN failed for 'Frieren'", "AnimeSuki failed for 'Frieren'",
                           "AmiAmi failed for 'Frieren'"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_TRUE(log.contains("[google_news] primary core — fan-out langs=[\"en\", \"es\"] topic='Frieren'")) << log.text();
  EXPECT_TRUE(log.contains("[twitter_indirect] topic='Frieren' path1_attempts=")) << log.text();
}

TEST(AnimeGathering, NewsLanguagesFollowTheSetting) {
  quil::testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> langs;
  };
  const Case cases[] = {{std::nullopt, {"en", "es"}}, {"ja, en", {"ja", "en"}}, {"   ", {"en", "es"}},
                        {",", {}},                    {"en,,en", {"en", "en"}}};
  for (const Case& c : cases) {
    if (c.value) {
      env.set(std::string(kNewsLangsEnv), *c.value);
    } else {
      env.unset(std::string(kNewsLangsEnv));
    }
    EXPECT_EQ(news_languages(), c.langs) << c.value.value_or("(unset)");
  }
}

TEST(AnimeGathering, TheVerticalNamesItsSources) {
  FakeHttpServer fake;
  AnimeSources with_video = sources_at(fake.url());
  auto ids = make_anime_vertical(std::move(with_video), nullptr)->data_sources();
  ASSERT_EQ(ids.size(), 26u);
  EXPECT_EQ(ids.front(), "anilist");
  EXPECT_EQ(ids.back(), "youtube");
  AnimeSources without_video = sources_at(fake.url());
  without_video.youtube.reset();
  auto vertical = make_anime_vertical(std::move(without_video), nullptr);
  ids = vertical->data_sources();
  ASSERT_EQ(ids.size(), 25u);
  EXPECT_EQ(ids.back(), "amiami");
  for (const char* never : {"crunchyroll", "news-ko", "news-zh"}) {
    EXPECT_EQ(std::find(ids.begin(), ids.end(), never), ids.end()) << never;
  }
  EXPECT_EQ(vertical->name(), "anime-ip");
  EXPECT_EQ(vertical->dictionary().vertical, "anime-ip");
  EXPECT_EQ(vertical->version(), "0.1.0");
}

}  // namespace
}  // namespace quil::verticals
