// Reviewing imported events on a real store file: the list of events to
// review, recording outcomes, and the clean-up with its dry run.
#include <gtest/gtest.h>

#include "benchmark/review.hpp"
#include "benchmark/store.hpp"
#include "benchmark_fixture.hpp"
#include "support/sql.hpp"

namespace quil::benchmark {
namespace {

using fixture::event_of;

class EventReview : public fixture::BenchmarkStoreTest {
 protected:
  void seed(int count, const char* ip = "frieren_s1") {
    std::vector<BenchmarkEvent> events;
    for (int i = 0; i < count; ++i) {
      events.push_back(event_of(ip, "2024-03-01", std::string(ip) + " event " + std::to_string(i), "https://x/" + std::to_string(i)));
    }
    ASSERT_TRUE(bulk_insert_events(db_path(), events).has_value());
  }
  std::vector<UnvalidatedEvent> pending(std::optional<std::string> ip = std::nullopt, std::optional<int64_t> limit = std::nullopt) {
    auto events = list_unvalidated_events(db_path(), ip, limit);
    EXPECT_TRUE(events.has_value()) << events.error();
    return events.value_or(std::vector<UnvalidatedEvent>{});
  }
  void review(int64_t id, const char* status, std::optional<std::string> note = std::nullopt) {
    auto done = record_event_validation(db_path(), id, status, note, std::chrono::system_clock::now());
    ASSERT_TRUE(done.has_value()) << done.error();
  }
};

TEST_F(EventReview, ListsAtMost500WithALinkAndNoOutcomeLowestIdFirst) {
  seed(502);
  seed(2, "spy_family_s1");
  const std::vector<BenchmarkEvent> unlinked = {event_of("frieren_s1", "2024-03-09", "no link", "")};
  ASSERT_TRUE(bulk_insert_events(db_path(), unlinked).has_value());
  const auto all = pending();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, 1);
  EXPECT_EQ(all.back().id, 500);
  EXPECT_EQ(pending("spy_family_s1").size(), 2u);
  EXPECT_TRUE(pending(std::nullopt, 0).empty());
  EXPECT_EQ(pending(std::nullopt, -1).size(), 504u);  // no limit; the event without a link never
  EXPECT_EQ(to_json(pending("spy_family_s1").front()).dump(),
            R"({"id":503,"event_date":"2024-03-01","ip_id":"spy_family_s1","event_type":"pv_release",)"
            R"("title":"spy_family_s1 event 0","description":"説明","source_url":"https://x/0"})");
}

TEST_F(EventReview, AReviewedEventLeavesTheListAndALaterReviewOverwrites) {
  seed(2);
  auto conn = open();
  const auto at = util::SystemTime(std::chrono::seconds(1769850307)) + std::chrono::milliseconds(250);
  ASSERT_TRUE(record_event_validation(db_path(), 1, "partial", "日付違い", at).has_value());
  EXPECT_EQ(quil::testing::column(conn, "SELECT validation_status || '|' || validation_note || '|' || validated_at"
                                        " FROM benchmark_timeline_events WHERE id = 1"),
            (std::vector<std::string>{"partial|日付違い|2026-01-31T09:05:07.250+00:00"}));
  review(1, "valid");
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT quote(validation_note) FROM benchmark_timeline_events WHERE id = 1"), "NULL");
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending().front().id, 2);
  review(999, "valid");  // an id of no event is no error
}

TEST_F(EventReview, AStatusOutsideTheFourIsRefusedBeforeTheStoreIsOpened) {
  const std::string nowhere = (dir_.path() / "missing" / "quil.db").string();
  auto refused = record_event_validation(nowhere, 1, "Valid", std::nullopt, std::chrono::system_clock::now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), R"(invalid status (allowed: ["valid", "partial", "mismatch", "unreachable"]): Valid)");
}

TEST_F(EventReview, TheCleanUpCountsFirstThenDeletesTheSameEvents) {
  seed(5);
  review(1, "mismatch");
  review(2, "mismatch");
  review(3, "valid");
  review(4, "unreachable");
  auto counted = delete_unverifiable_events(db_path(), {"mismatch", "valid"}, true);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(*counted, 2);
  EXPECT_EQ(count_events(db_path()).value_or(-1), 5);
  auto deleted = delete_unverifiable_events(db_path(), {"mismatch", "valid", "mismatch"}, false);
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, 2);
  auto conn = open();
  EXPECT_EQ(quil::testing::column(conn, "SELECT id FROM benchmark_timeline_events ORDER BY id"),
            (std::vector<std::string>{"3", "4", "5"}));
}

TEST_F(EventReview, TheCleanUpsRefusals) {
  const std::string nowhere = (dir_.path() / "missing" / "quil.db").string();
  EXPECT_EQ(delete_unverifiable_events(nowhere, {}, true).error().text(), "status_in is empty");
  seed(1);
  EXPECT_EQ(delete_unverifiable_events(db_path(), {"valid", "VALID"}, true).error().text(),
            R"(status_in contains no allowed values (allowed: ["mismatch", "unreachable", "partial"]))");
}

TEST_F(EventReview, AnUnreadableRowIsReportedNotDropped) {
  seed(3);
  auto conn = open();
  quil::testing::exec(conn, "UPDATE benchmark_timeline_events SET description = x'ff00' WHERE id = 2");
  auto events = list_unvalidated_events(db_path(), std::nullopt, std::nullopt);
  ASSERT_FALSE(events.has_value());
  EXPECT_TRUE(events.error().text().starts_with("list_unvalidated_events: row decode: Invalid column type Blob"))
      << events.error();
}

}  // namespace
}  // namespace quil::benchmark
