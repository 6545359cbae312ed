// The title tracker on a real store file: daily buzz counted from the
// Sentinel's signals (the YouTube kinds folded, recorded figures kept),
// timeline events found in signal titles, and the crawl cycle.
#include <gtest/gtest.h>

#include <map>

#include "animeip/scheduler.hpp"
#include "animeip/store.hpp"
#include "sentinel/sentinel_fixture.hpp"
#include "util/time.hpp"

namespace quil::animeip {
namespace {

using sentinel::testing::SentinelStore;

std::string hours_ago(int hours) {
  return util::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                          std::chrono::hours(hours));
}

TEST(TitleTracker, BuzzCountsFoldTheVideoKindsAndKeepRecordedFigures) {
  SentinelStore store;
  const std::string now = hours_ago(0);
  const std::string day = now.substr(0, 10);
  for (int i = 0; i < 3; ++i) store.add_signal("local", 1, "葬送のフリーレン", "youtube_video", fmt::format("v{}", i), now);
  for (int i = 0; i < 2; ++i) store.add_signal("local", 1, "葬送のフリーレン", "youtube_channel", fmt::format("c{}", i), now);
  store.add_signal("local", 2, "葬送のフリーレン", "reddit-post", "p", now);
  store.add_signal("local", 2, "ほかの作品", "reddit-post", "q", now);
  store.add_signal("other", 2, "葬送のフリーレン", "reddit-post", "r", now);
  ASSERT_TRUE(record_buzz(store.path, "local", {.ip_id = "frieren", .source = "reddit-post", .bucket_date = day,
                                                .mention_count = 9, .reach_estimate = UINT64_MAX, .sentiment_score = 0.5}));
  ASSERT_TRUE(record_buzz(store.path, "local", {.ip_id = "frieren", .source = "youtube_video", .bucket_date = "2020-01-01",
                                                .mention_count = 1}));

  auto written = aggregate_sentinel_to_buzz(store.path, "local", "frieren", "葬送のフリーレン", 7);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  auto rows = fetch_buzz_range(store.path, "local", "frieren", "2000-01-01", "2999-12-31");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);  // the old youtube_video row is gone
  std::map<std::string, BuzzMetric> by_source;
  for (const auto& m : *rows) by_source[m.source] = m;
  EXPECT_EQ(by_source["youtube"].mention_count, 5u);
  EXPECT_EQ(by_source["reddit-post"].mention_count, 1u);
  EXPECT_EQ(by_source["reddit-post"].reach_estimate, UINT64_MAX);
  EXPECT_EQ(by_source["reddit-post"].sentiment_score, 0.5);

  auto none = aggregate_sentinel_to_buzz(store.path, "local", "frieren", "葬送のフリーレン", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(TitleTracker, EventsComeFromKeywordsOfSignalTitlesOncePerTypeAndDay) {
  SentinelStore store;
  store.add_signal("local", 1, "Frieren", "news-en", "Official Trailer and Movie News", hours_ago(2));
  store.add_signal("local", 1, "Frieren", "news-en", "Second trailer out", hours_ago(1), "https://news/2");
  store.add_signal("local", 1, "Frieren", "news-en", "Blu-ray Release", hours_ago(1));
  store.add_signal("local", 1, "Frieren", "news-en", "劇場版 決定", hours_ago(1));
  store.add_signal("local", 1, "Frieren", "news-en", "nothing to see", hours_ago(1));

  struct Case {
    const char* title;
    std::optional<EventType> type;
  };
  const Case cases[] = {{"Official Trailer and Movie News", EventType::PvPublish},
                        {"Blu-ray Release", EventType::MangaVolume},
                        {"Spv inside a word", EventType::PvPublish},
                        {"第1話 放送開始", EventType::BroadcastStart},
                        {"Anime Expo stage", EventType::EventAppearance},
                        {"New simulcast deal", EventType::LicenseAnnounce},
                        {"ぼっち 映画化", EventType::MovieRelease},
                        {"plain", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(event_type_of_title(c.title), c.type) << c.title;

  auto added = extract_timeline_events_from_sentinel(store.path, "local", "frieren", "Frieren", 30);
  ASSERT_TRUE(added) << added.error();
  auto events = fetch_events_range(store.path, "local", "frieren", "2000-01-01", "2999-12-31");
  ASSERT_TRUE(events);
  std::map<EventType, TimelineEvent> by_type;
  for (const auto& e : *events) by_type[e.event_type] = e;
  // Two trailers of one day (unless the two hours ago fell on yesterday): one event, after the later.
  if (hours_ago(2).substr(0, 10) == hours_ago(1).substr(0, 10)) {
    EXPECT_EQ(*added, 3u);
    EXPECT_EQ(by_type[EventType::PvPublish].title, "Second trailer out");
    EXPECT_EQ(by_type[EventType::PvPublish].source_url, "https://news/2");
  }
  EXPECT_EQ(by_type[EventType::MangaVolume].title, "Blu-ray Release");
  EXPECT_EQ(by_type[EventType::MovieRelease].source, "news-en");
  auto again = extract_timeline_events_from_sentinel(store.path, "local", "frieren", "Frieren", 30);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(TitleTracker, RecordedEventsAndRangesCompareAsText) {
  SentinelStore store;
  TimelineEvent e{.ip_id = "frieren", .event_type = EventType::PvPublish, .title = "PV", .event_date = "2025-01-31"};
  auto first = record_event(store.path, "local", e);
  auto second = record_event(store.path, "local", e);
  ASSERT_TRUE(first && second);
  EXPECT_GT(*second, *first);
  e.event_date = "2025-01-31T10:00";
  ASSERT_TRUE(record_event(store.path, "local", e));
  auto in_range = fetch_events_range(store.path, "local", "frieren", "2025-01-01", "2025-01-31");
  ASSERT_TRUE(in_range);
  EXPECT_EQ(in_range->size(), 2u);
  auto backwards = fetch_events_range(store.path, "local", "frieren", "2025-02-01", "2025-01-01");
  ASSERT_TRUE(backwards);
  EXPECT_TRUE(backwards->empty());

  const auto read = read_timeline_event(nlohmann::json::parse(R"({"id":5,"ip_id":"x","event_type":"other","title":"t","event_date":"d","extra":1})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, 5);
  EXPECT_FALSE(read_timeline_event(nlohmann::json::parse(R"({"ip_id":"x","event_type":"party","title":"t","event_date":"d"})")));
  EXPECT_FALSE(read_buzz_metric(nlohmann::json::parse(R"({"ip_id":"x","source":"s","bucket_date":"d"})")));
  EXPECT_TRUE(read_buzz_metric(nlohmann::json::parse(R"(["x","s","d",3,null,null])")));
}

// Rows the tracker stored under a benchmark title's old slug ("frieren")
// stay readable under the title's id; a recount under the id wins over the
// old row of the same source and day.
TEST(TitleTracker, RowsUnderABenchmarkTitlesOldSlugAreReadUnderItsId) {
  SentinelStore store;
  ASSERT_TRUE(record_buzz(store.path, "local", {.ip_id = "frieren", .source = "reddit-post", .bucket_date = "2025-01-01", .mention_count = 4}));
  ASSERT_TRUE(record_buzz(store.path, "local", {.ip_id = "frieren", .source = "news-en", .bucket_date = "2025-01-01", .mention_count = 7}));
  ASSERT_TRUE(record_buzz(store.path, "local", {.ip_id = "frieren_s1", .source = "reddit-post", .bucket_date = "2025-01-01", .mention_count = 9}));
  ASSERT_TRUE(record_event(store.path, "local", {.ip_id = "frieren", .event_type = EventType::PvPublish, .title = "PV", .event_date = "2025-01-02"}));
  ASSERT_TRUE(record_event(store.path, "local", {.ip_id = "frieren_s1", .event_type = EventType::PvPublish, .title = "PV", .event_date = "2025-01-02"}));
  ASSERT_TRUE(record_event(store.path, "local", {.ip_id = "frieren", .event_type = EventType::MovieRelease, .title = "Movie", .event_date = "2025-01-03"}));

  auto buzz = fetch_buzz_range(store.path, "local", "frieren_s1", "2025-01-01", "2025-01-31");
  ASSERT_TRUE(buzz) << buzz.error();
  std::map<std::string, uint32_t> counts;
  for (const BuzzMetric& m : *buzz) {
    EXPECT_EQ(m.ip_id, "frieren_s1");
    counts[m.source] = m.mention_count;
  }
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"news-en", 7}, {"reddit-post", 9}}));
  auto events = fetch_events_range(store.path, "local", "frieren_s1", "2025-01-01", "2025-01-31");
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->at(0).title, "PV");
  EXPECT_EQ(events->at(1).title, "Movie");
  EXPECT_EQ(events->at(1).ip_id, "frieren_s1");
  // The old slug itself still reads its own rows, and a title without one reads only its id.
  EXPECT_EQ(fetch_buzz_range(store.path, "local", "frieren", "2025-01-01", "2025-01-31")->size(), 2u);
  EXPECT_TRUE(fetch_buzz_range(store.path, "local", "jujutsu_kaisen_s2", "2025-01-01", "2025-01-31")->empty());
}

// A signed-in user's tracker is fed by the title crawl from their own and
// the local signals, and shows the local figures where they have none.
TEST(TitleTracker, ASignedInUsersTrackerSeesTheLocalSignalsAndFigures) {
  SentinelStore store;
  store.add_signal("local", 1, "呪術廻戦", "reddit-post", "Local post", hours_ago(0));
  store.add_signal("alice", 2, "呪術廻戦", "reddit-post", "Alice's post", hours_ago(0));
  store.add_signal("bob", 3, "呪術廻戦", "reddit-post", "Bob's post", hours_ago(0));
  ASSERT_TRUE(sentinel::add_watch(store.path, "alice", "anime-ip", "呪術廻戦", "topic"));
  ASSERT_TRUE(record_buzz(store.path, "local", {.ip_id = "jujutsu_kaisen_s2", .source = "tv-rating", .bucket_date = "2025-01-01", .mention_count = 3}));

  auto summary = run_crawl_for_owners(store.path, "local", [](std::chrono::milliseconds) {});
  ASSERT_TRUE(summary) << summary.error();
  auto alices = fetch_buzz_range(store.path, "alice", "jujutsu_kaisen_s2", "2000-01-01", "2999-12-31");
  ASSERT_TRUE(alices) << alices.error();
  std::map<std::string, uint32_t> counts;
  for (const BuzzMetric& m : *alices) counts[m.source] = m.mention_count;
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"reddit-post", 2}, {"tv-rating", 3}}));
  auto locals = fetch_buzz_range(store.path, "local", "jujutsu_kaisen_s2", "2000-01-01", "2999-12-31");
  ASSERT_TRUE(locals);
  counts.clear();
  for (const BuzzMetric& m : *locals) counts[m.source] = m.mention_count;
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"reddit-post", 1}, {"tv-rating", 3}}));
}

TEST(TitleTracker, AStoreWithoutTheSignalsSaysWhichStepOfTheReadFailed) {
  SentinelStore store;
  auto conn = db::Connection::open(store.path);
  ASSERT_TRUE(conn->exec_batch("DROP TABLE sentinel_signals"));
  EXPECT_EQ(aggregate_sentinel_to_buzz(store.path, "local", "frieren", "葬送のフリーレン", 7).error(),
            "aggregate_sentinel_to_buzz: prepare failed: no such table: sentinel_signals");
  EXPECT_EQ(extract_timeline_events_from_sentinel(store.path, "local", "frieren", "Frieren", 30).error(),
            "extract_timeline_events: prepare failed: no such table: sentinel_signals");
}

TEST(TitleTracker, ACycleWalksEveryTrackedTitleAndStopsAtAFailure) {
  SentinelStore store;
  store.add_signal("local", 1, "葬送のフリーレン", "reddit-post", "New PV!", hours_ago(0));
  std::vector<std::chrono::milliseconds> pauses;
  auto summary = run_crawl_cycle(store.path, "local", [&](std::chrono::milliseconds ms) { pauses.push_back(ms); });
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->buzz_rows, 1u);
  EXPECT_EQ(summary->events_added, 1u);
  EXPECT_EQ(pauses.size(), 11u);

  auto conn = db::Connection::open(store.path);
  ASSERT_TRUE(conn->exec_batch("CREATE TRIGGER no_third BEFORE DELETE ON sns_buzz_metrics WHEN OLD.ip_id = 'neon_samurai_ryu'"
                               " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                               "INSERT INTO sns_buzz_metrics (user_id, ip_id, source, bucket_date, mention_count)"
                               " VALUES ('local', 'neon_samurai_ryu', 'youtube_video', '2025-01-01', 1);"));
  auto failed = run_crawl_cycle(store.path, "local", [](std::chrono::milliseconds) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "neon_samurai_ryu buzz: aggregate_sentinel_to_buzz: cleanup failed: refused");
}

}  // namespace
}  // namespace quil::animeip
