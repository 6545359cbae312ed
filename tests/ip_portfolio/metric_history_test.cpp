// The metric history on a real store file: values stamped seconds apart
// by the store's own clock, read back as each metric's change over the
// window.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "db/sqlite.hpp"
#include "ip_portfolio/metric_history.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::ip_portfolio {
namespace {

class MetricHistoryTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "quil.db").string(); }

  // A value stamped seconds_ago before the test's start (the table is made
  // by a first recording): one instant for every stamp of a test, so that
  // stamps meant to be equal stay equal however slowly the test runs.
  void stamp(const char* metric, double value, int seconds_ago, const char* user = "u1", const char* ip = "ip1") {
    ASSERT_TRUE(record_metric(db_path(), "seed", "seed", "seed", 0).has_value());
    auto conn = db::Connection::open(db_path());
    ASSERT_TRUE(conn.has_value());
    auto done = conn->execute(
        "INSERT INTO ip_metrics_history (user_id, ip_id, metric_name, value, recorded_at)"
        " VALUES (?1, ?2, ?3, ?4, datetime(?6, 'unixepoch', '-' || ?5 || ' seconds'))",
        user, ip, metric, value, static_cast<int64_t>(seconds_ago), started_);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  MetricDiff only(uint32_t days = 7) {
    auto diffs = compute_diff(db_path(), "u1", "ip1", days);
    EXPECT_TRUE(diffs.has_value()) << diffs.error();
    EXPECT_EQ(diffs->size(), 1u);
    return diffs->empty() ? MetricDiff{} : diffs->front();
  }

  quil::testing::TempDir dir_;
  const int64_t started_ = static_cast<int64_t>(std::time(nullptr));
};

TEST_F(MetricHistoryTest, OneRowInTheWindowIsFlat) {
  ASSERT_TRUE(record_metric(db_path(), "u1", "ip1", "reddit_subs", 1200).has_value());
  EXPECT_EQ(to_json(only()).dump(),
            R"({"metric_name":"reddit_subs","previous_value":null,"current_value":1200.0,"delta_abs":0.0,"delta_pct":0.0,"trend":"flat"})");
}

TEST_F(MetricHistoryTest, TheWindowsFirstValueAgainstItsNewest) {
  struct Series {
    std::vector<double> values;  // oldest first, a second apart
    double previous, current, delta_abs, delta_pct;
    const char* trend;
  };
  const Series series[] = {
      {{100, 80}, 100, 80, -20, -20, "down"},
      {{100, 130}, 100, 130, 30, 30, "up"},
      {{100, 60, 120}, 100, 120, 20, 20, "up"},
      {{0, 50}, 0, 50, 50, 0, "up"},
      {{42, 42}, 42, 42, 0, 0, "flat"},
  };
  int n = 0;
  for (const Series& s : series) {
    const std::string ip = "ip-series-" + std::to_string(++n);
    for (size_t i = 0; i < s.values.size(); ++i) {
      stamp("health_score", s.values[i], static_cast<int>(s.values.size() - i), "u1", ip.c_str());
    }
    auto diffs = compute_diff(db_path(), "u1", ip, 7);
    ASSERT_TRUE(diffs.has_value()) << diffs.error();
    ASSERT_EQ(diffs->size(), 1u);
    const MetricDiff& d = diffs->front();
    EXPECT_EQ(d.previous_value, s.previous);
    EXPECT_EQ(d.current_value, s.current);
    EXPECT_EQ(d.delta_abs, s.delta_abs);
    EXPECT_EQ(d.delta_pct, s.delta_pct);
    EXPECT_EQ(d.trend, s.trend);
  }
}

TEST_F(MetricHistoryTest, OfRowsSharingTheNewestStampTheLargestIsCurrent) {
  stamp("mal_members", 500, 10);
  stamp("mal_members", 700, 2);
  stamp("mal_members", 900, 2);
  stamp("mal_members", 800, 2);
  const MetricDiff d = only();
  EXPECT_EQ(d.previous_value, 500);
  EXPECT_EQ(d.current_value, 900);
}

TEST_F(MetricHistoryTest, RowsOutsideTheWindowOrOfOthersNeverCount) {
  stamp("reddit_subs", 10, 3 * 86400);  // three days ago
  stamp("reddit_subs", 20, 60);
  stamp("reddit_subs", 99, 30, "u2", "ip1");
  stamp("reddit_subs", 98, 30, "u1", "ip2");
  const MetricDiff week = only(7);
  EXPECT_EQ(week.previous_value, 10);
  EXPECT_EQ(week.current_value, 20);
  const MetricDiff day = only(1);
  EXPECT_FALSE(day.previous_value.has_value());
  EXPECT_EQ(day.current_value, 20);
  // A window of 0 days holds only what is stamped this second.
  auto none = compute_diff(db_path(), "u1", "ip1", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto other = compute_diff(db_path(), "u1", "no-title", 7);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST_F(MetricHistoryTest, MetricsComeInAscendingName) {
  stamp("reddit_subs", 1, 5);
  stamp("health_score", 2, 5);
  stamp("mal_members", 3, 5);
  auto diffs = compute_diff(db_path(), "u1", "ip1", 7);
  ASSERT_TRUE(diffs.has_value());
  ASSERT_EQ(diffs->size(), 3u);
  EXPECT_EQ((*diffs)[0].metric_name, "health_score");
  EXPECT_EQ((*diffs)[1].metric_name, "mal_members");
  EXPECT_EQ((*diffs)[2].metric_name, "reddit_subs");
}

TEST_F(MetricHistoryTest, AFreshStoreGetsTheTableAndAnEmptyList) {
  auto diffs = compute_diff(db_path(), "u1", "ip1", 30);
  ASSERT_TRUE(diffs.has_value()) << diffs.error();
  EXPECT_TRUE(diffs->empty());
  auto conn = quil::testing::open_store(dir_.path());
  EXPECT_EQ(quil::testing::table_columns(conn, "ip_metrics_history"),
            (std::vector<std::string>{"id", "user_id", "ip_id", "metric_name", "value", "recorded_at"}));
}

TEST_F(MetricHistoryTest, AFileThatCannotBeOpenedIsNamedInTheError) {
  const std::string missing = (dir_.path() / "no-such-folder" / "quil.db").string();
  auto diffs = compute_diff(missing, "u1", "ip1", 7);
  ASSERT_FALSE(diffs.has_value());
  EXPECT_TRUE(diffs.error().starts_with("compute_diff: open DB failed: ")) << diffs.error();
  auto recorded = record_metric(missing, "u1", "ip1", "reddit_subs", 1);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_TRUE(recorded.error().starts_with("record_metric: open DB failed: ")) << recorded.error();
}

}  // namespace
}  // namespace quil::ip_portfolio
