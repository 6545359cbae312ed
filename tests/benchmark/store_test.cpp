// The timeline store on real store files: the content hash, the batched
// insert with its duplicate guard and its all-or-nothing transaction, and
// the filtered listing.
#include <gtest/gtest.h>

#include "benchmark/store.hpp"
#include "benchmark_fixture.hpp"
#include "support/sql.hpp"

namespace quil::benchmark {
namespace {

using fixture::event_of;

class TimelineStore : public fixture::BenchmarkStoreTest {
 protected:
  InsertCounts insert(const std::vector<BenchmarkEvent>& events) {
    auto counts = bulk_insert_events(db_path(), events);
    EXPECT_TRUE(counts.has_value()) << counts.error();
    return counts.value_or(InsertCounts{});
  }
  std::vector<BenchmarkEvent> list(const EventFilter& filter = {}) {
    auto events = list_events(db_path(), filter);
    EXPECT_TRUE(events.has_value()) << events.error();
    return events.value_or(std::vector<BenchmarkEvent>{});
  }
};

TEST(TimelineHash, IsTheSha256OfFourFieldsJoinedByBars) {
  EXPECT_EQ(content_hash("frieren_s1", "2024-03-01", "Trailer", "https://example.com/a"),
            "af87eb29f067f284ac0613f2f4c75a8f91f1cea950d2f98926a227a6825d1a06");
  EXPECT_EQ(content_hash("frieren_s1", "2024-03-01", "", ""),
            "45ce2e78a01e9fded395079792ea1a680cf00e6482b091f5906984534accd068");
}

TEST_F(TimelineStore, TheSameEventsTwiceAreStoredOnce) {
  const std::vector<BenchmarkEvent> events = {event_of("frieren_s1", "2024-03-01", "PV", "https://a"),
                                              event_of("frieren_s1", "2024-03-02", "PV2", "https://b")};
  EXPECT_EQ(insert(events).inserted, 2u);
  const InsertCounts again = insert(events);
  EXPECT_EQ(again.inserted, 0u);
  EXPECT_EQ(again.skipped, 2u);
  EXPECT_EQ(count_events(db_path()).value_or(-1), 2);
}

TEST_F(TimelineStore, OnlyTitleDateHeadlineAndLinkMakeAnEventTheSame) {
  BenchmarkEvent first = event_of("frieren_s1", "2024-03-01", "PV", "https://a");
  BenchmarkEvent other = first;
  other.layer = EventLayer::Metric;
  other.event_type = "views";
  other.description = "別の説明";
  other.country = "JP";
  other.language = "ja";
  other.is_official = true;
  other.metric_type = "views";
  other.metric_value = 5;
  const InsertCounts counts = insert({first, other});
  EXPECT_EQ(counts.inserted, 1u);
  EXPECT_EQ(counts.skipped, 1u);
  EXPECT_EQ(insert({event_of("frieren_s1", "2024-03-01", "PV", "https://a/")}).inserted, 1u);
}

TEST_F(TimelineStore, AnEmptyBatchCommitsNothing) {
  const InsertCounts counts = insert({});
  EXPECT_EQ(counts.inserted, 0u);
  EXPECT_EQ(counts.skipped, 0u);
  EXPECT_EQ(count_events(db_path()).value_or(-1), 0);
}

TEST_F(TimelineStore, AFailedInsertLeavesNothingOfItsBatch) {
  ASSERT_EQ(count_events(db_path()).value_or(-1), 0);  // makes the tables
  auto conn = open();
  quil::testing::exec(conn,
                      "CREATE TRIGGER refuse_fifth BEFORE INSERT ON benchmark_timeline_events WHEN NEW.title = 'E5'"
                      " BEGIN SELECT RAISE(ABORT, 'fifth refused'); END;");
  std::vector<BenchmarkEvent> events;
  for (int i = 1; i <= 10; ++i) events.push_back(event_of("frieren_s1", "2024-03-01", "E" + std::to_string(i), "https://x"));
  auto counts = bulk_insert_events(db_path(), events);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error(), "bulk_insert_events: insert_event failed: fifth refused");
  EXPECT_EQ(count_events(db_path()).value_or(-1), 0);
}

TEST_F(TimelineStore, ListsOldestFirstThenInInsertionOrderWithItsFilters) {
  insert({event_of("frieren_s1", "2024-03-02", "B", "u1"), event_of("spy_family_s1", "2024-03-01", "A", "u2"),
          event_of("frieren_s1", "2024-03-02", "C", "u3", EventLayer::Reaction),
          event_of("", "2024-03-05", "no title id", "u4", EventLayer::Metric)});
  auto titles = [](const std::vector<BenchmarkEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.title);
    return out;
  };
  EXPECT_EQ(titles(list()), (std::vector<std::string>{"A", "B", "C", "no title id"}));
  EXPECT_EQ(titles(list({.ip_id = "frieren_s1"})), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(titles(list({.ip_id = ""})), (std::vector<std::string>{"no title id"}));
  EXPECT_EQ(titles(list({.layer = "reaction"})), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(list({.layer = "Reaction"}).empty());
  EXPECT_EQ(titles(list({.to_date = "2024-03-01"})), (std::vector<std::string>{"A"}));
  EXPECT_EQ(titles(list({.from_date = "2024-03-02", .to_date = "2024-03-02"})), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(titles(list({.ip_id = "frieren_s1", .layer = "action", .from_date = "2024-03-01", .to_date = "2024-03-09"})),
            (std::vector<std::string>{"B"}));
}

TEST_F(TimelineStore, TheJsonOfAnEventWritesAbsentFiguresAsNullAndLeavesReviewFieldsOut) {
  BenchmarkEvent e = event_of("frieren_s1", "2024-03-01", "PV", "https://a", EventLayer::Metric);
  e.metric_value = 1234;
  insert({e, event_of("frieren_s1", "2024-03-02", "plain", "https://b")});
  auto conn = open();
  quil::testing::exec(conn, "UPDATE benchmark_timeline_events SET layer = 'Metric', summary_short = '予告' WHERE title = 'plain'");
  const auto events = list();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_json(events[0]).dump(),
            R"({"id":1,"event_date":"2024-03-01","ip_id":"frieren_s1","event_type":"pv_release","layer":"metric","title":"PV",)"
            R"("description":"説明","country":"US","language":"en","source_url":"https://a","is_official":false,)"
            R"("metric_type":null,"metric_value":1234.0,"metric_change":null,"related_action_id":"A1"})");
  // A layer text the three words do not name reads as an action.
  EXPECT_EQ(events[1].layer, EventLayer::Action);
  EXPECT_EQ(to_json(events[1])["summary_short"], "予告");
  EXPECT_FALSE(to_json(events[1]).contains("validation_status"));
}

TEST_F(TimelineStore, AnUnreadableRowFailsTheWholeListing) {
  insert({event_of("frieren_s1", "2024-03-01", "ok", "https://a"), event_of("frieren_s1", "2024-03-02", "bad", "https://b")});
  auto conn = open();
  quil::testing::exec(conn, "UPDATE benchmark_timeline_events SET title = x'00ff' WHERE title = 'bad'");
  auto events = list_events(db_path(), {});
  ASSERT_FALSE(events.has_value());
  EXPECT_TRUE(events.error().starts_with("list_events: row decode failed: Invalid column type Blob")) << events.error();
}

TEST_F(TimelineStore, AnOlderTableGainsTheLaterColumnsAndRepeatedSetUpIsQuiet) {
  auto conn = open();
  quil::testing::exec(conn,
                      "CREATE TABLE benchmark_timeline_events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_date TEXT NOT NULL,"
                      " ip_id TEXT NOT NULL, event_type TEXT NOT NULL, layer TEXT NOT NULL, title TEXT NOT NULL,"
                      " description TEXT NOT NULL, country TEXT NOT NULL, language TEXT NOT NULL, source_url TEXT NOT NULL,"
                      " is_official INTEGER NOT NULL DEFAULT 0, metric_type TEXT, metric_value INTEGER, metric_change TEXT,"
                      " related_action_id TEXT NOT NULL, content_hash TEXT NOT NULL,"
                      " created_at TEXT NOT NULL DEFAULT (datetime('now')))");
  ASSERT_TRUE(ensure_tables(conn).has_value());
  ASSERT_TRUE(ensure_tables(conn).has_value());
  const auto columns = quil::testing::table_columns(conn, "benchmark_timeline_events");
  EXPECT_EQ(std::vector<std::string>(columns.end() - 4, columns.end()),
            (std::vector<std::string>{"summary_short", "validation_status", "validation_note", "validated_at"}));
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_benchmark_cache_look_up'"), "1");
}

}  // namespace
}  // namespace quil::benchmark
