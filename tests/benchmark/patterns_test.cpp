// Actions paired with their later outcomes on a small timeline whose pairs
// were worked out by hand: same title and code, outcome on or after the
// action, metrics and reactions only, in title, date and delay order.
#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "benchmark/patterns.hpp"
#include "support/sql.hpp"

namespace quil::benchmark {
namespace {

using fixture::timeline_event;
using L = EventLayer;

class Patterns : public fixture::BenchmarkStoreTest {
 protected:
  void SetUp() override {
    auto stored = bulk_insert_events(
        db_path(),
        std::vector<BenchmarkEvent>{
            timeline_event("frieren_s1", "2024-03-01", L::Action, "A1", "PV1"),
            timeline_event("frieren_s1", "2024-03-15", L::Metric, "A1", "Views", 120000),
            timeline_event("frieren_s1", "2024-03-01", L::Reaction, "A1", "SameDay"),
            timeline_event("frieren_s1", "2024-02-20", L::Metric, "A1", "Earlier", 5),  // before both actions
            timeline_event("frieren_s1", "2024-03-10", L::Action, "A1", "PV2"),        // same code: not an outcome
            timeline_event("frieren_s1", "2024-03-20", L::Metric, "A1", "Capital", 9),  // layer made "Metric" below
            timeline_event("frieren_s1", "2024-03-05", L::Reaction, "B2", "Orphan"),    // no action with code B2
            timeline_event("frieren_s1", "2024-04-01", L::Action, "C3", "Lonely"),      // no outcome
            timeline_event("chainsaw_man_s1", "2024-01-10", L::Action, "A1", "CsmPV"),
            timeline_event("chainsaw_man_s1", "2024-01-12", L::Reaction, "A1", "CsmThread"),
        });
    ASSERT_TRUE(stored) << stored.error();
    db::Connection conn = open();
    quil::testing::exec(conn, "UPDATE benchmark_timeline_events SET layer = 'Metric' WHERE title = 'Capital'");
  }
  std::vector<BenchmarkPattern> extract(const std::optional<std::vector<std::string>>& targets = std::nullopt) {
    auto patterns = extract_patterns(db_path(), targets);
    EXPECT_TRUE(patterns) << patterns.error();
    return patterns.value_or(std::vector<BenchmarkPattern>{});
  }
};

TEST_F(Patterns, PairsEachActionWithItsLaterOutcomesInTitleDateAndDelayOrder) {
  const std::vector<BenchmarkPattern> patterns = extract();
  struct Pair {
    std::string ip, action, linked, layer;
    int64_t days;
  };
  const std::vector<Pair> expected = {
      {"chainsaw_man_s1", "CsmPV", "CsmThread", "reaction", 2},
      {"frieren_s1", "PV1", "SameDay", "reaction", 0},
      {"frieren_s1", "PV1", "Views", "metric", 14},
      {"frieren_s1", "PV2", "Views", "metric", 5},
  };
  ASSERT_EQ(patterns.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(patterns[i].ip_id, expected[i].ip);
    EXPECT_EQ(patterns[i].action_title, expected[i].action);
    EXPECT_EQ(patterns[i].linked_title, expected[i].linked);
    EXPECT_EQ(patterns[i].linked_layer, expected[i].layer);
    EXPECT_EQ(patterns[i].days_after, expected[i].days);
  }
  // Every field of one pair, as the page receives it.
  EXPECT_EQ(compact_json(to_json(patterns[2])),
            R"({"ip_id":"frieren_s1","action_event_type":"pv_publish","action_title":"PV1","action_date":"2024-03-01",)"
            R"("action_url":"https://src.example/PV1","action_code":"A1","linked_event_type":"views",)"
            R"("linked_layer":"metric","linked_title":"Views","linked_metric_value":120000.0,)"
            R"("linked_metric_type":"views","linked_metric_change":"+20%","linked_url":"https://src.example/Views",)"
            R"("linked_date":"2024-03-15","days_after":14})");
  const OrderedJson reaction = to_json(patterns[1]);
  EXPECT_TRUE(reaction["linked_metric_value"].is_null());
  EXPECT_TRUE(reaction["linked_metric_type"].is_null());
  EXPECT_TRUE(reaction["linked_metric_change"].is_null());
}

TEST_F(Patterns, TargetsChooseTheTitles) {
  struct Case {
    std::optional<std::vector<std::string>> targets;
    size_t count;
  };
  const Case cases[] = {
      {std::nullopt, 4},
      {std::vector<std::string>{}, 0},
      {std::vector<std::string>{"nobody_s1"}, 0},
      {std::vector<std::string>{"frieren_s1"}, 3},
      {std::vector<std::string>{"spy_family_s1", "chainsaw_man_s1"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(extract(c.targets).size(), c.count);
}

TEST_F(Patterns, TheTwoSelectionsSplitByTheExactLayerWord) {
  const std::vector<BenchmarkPattern> patterns = extract();
  const auto metrics = metric_patterns(patterns);
  const auto reactions = reaction_patterns(patterns);
  ASSERT_EQ(metrics.size(), 2u);
  ASSERT_EQ(reactions.size(), 2u);
  EXPECT_EQ(metrics[0], &patterns[2]);
  EXPECT_EQ(metrics[1], &patterns[3]);
  EXPECT_EQ(reactions[0], &patterns[0]);
  EXPECT_TRUE(metric_patterns(std::span<const BenchmarkPattern>(patterns.data(), 2)).empty());
}

TEST_F(Patterns, ADateTheStoreCannotReadEndsTheWholeList) {
  auto stored = bulk_insert_events(db_path(), std::vector<BenchmarkEvent>{timeline_event(
                                                  "frieren_s1", "2024-03-xx", L::Metric, "A1", "Garbled", 1)});
  ASSERT_TRUE(stored);
  auto patterns = extract_patterns(db_path(), std::nullopt);
  ASSERT_FALSE(patterns);
  EXPECT_TRUE(patterns.error().starts_with("extract_patterns: row decode failed: ")) << patterns.error();
}

}  // namespace
}  // namespace quil::benchmark
