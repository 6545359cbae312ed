// Actions paired with their later outcomes on a small timeline whose pairs
// were worked out by hand: same title and code, outcome on or after the
// action, metrics and reactions only, in title, date and delay order.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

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

// The pairing as one self-join in the store, as it was first written: the
// reference the pairing in memory must agree with.
constexpr std::string_view kSelfJoinPairs =
    "SELECT a.ip_id, a.title, a.event_date, a.related_action_id, m.title, m.layer, m.event_date,"
    " CAST(julianday(m.event_date) - julianday(a.event_date) AS INTEGER) AS days_after"
    " FROM benchmark_timeline_events a JOIN benchmark_timeline_events m"
    " ON m.related_action_id = a.related_action_id AND m.ip_id = a.ip_id AND m.id != a.id"
    " WHERE a.layer = 'action' AND m.layer IN ('metric', 'reaction') AND m.event_date >= a.event_date"
    " AND a.ip_id IN ('chainsaw_man_s1', 'frieren_s1')"
    " ORDER BY a.ip_id, a.event_date ASC, days_after ASC";

using PairKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string, int64_t>;

TEST(PatternsAgainstTheSelfJoin, SharedAndEmptyCodesGiveTheSamePairs) {
  struct Case {
    const char* name;
    std::vector<BenchmarkEvent> events;
  };
  auto ev = [](const char* date, L layer, const char* code, const char* title, const char* ip = "frieren_s1") {
    return timeline_event(ip, date, layer, code, title);
  };
  const Case cases[] = {
      {"one code shared by every action and outcome, interleaved in time",
       {ev("2024-03-01", L::Action, "A", "a1"), ev("2024-03-02", L::Metric, "A", "m1"), ev("2024-03-03", L::Action, "A", "a2"),
        ev("2024-03-03", L::Reaction, "A", "r1"), ev("2024-03-05", L::Metric, "A", "m2"), ev("2024-02-01", L::Reaction, "A", "r0"),
        ev("2024-03-09", L::Action, "A", "a3")}},
      {"the empty code on actions and outcomes",
       {ev("2024-05-01", L::Action, "", "a1"), ev("2024-05-01", L::Metric, "", "same day"), ev("2024-05-10", L::Reaction, "", "r1"),
        ev("2024-05-02", L::Action, "", "a2"), ev("2024-05-03", L::Metric, "X", "other code")}},
      {"a shared code across two titles, and ties in date and delay",
       {ev("2024-01-01", L::Action, "S", "a1"), ev("2024-01-01", L::Action, "S", "a2"), ev("2024-01-04", L::Metric, "S", "m1"),
        ev("2024-01-04", L::Reaction, "S", "r1"), ev("2024-01-02", L::Action, "S", "c1", "chainsaw_man_s1"),
        ev("2024-01-04", L::Metric, "S", "c-m1", "chainsaw_man_s1")}},
      {"every outcome but one before every action",
       {ev("2023-01-01", L::Metric, "A", "m1"), ev("2023-01-02", L::Reaction, "A", "r1"), ev("2024-01-01", L::Action, "A", "a1"),
        ev("2024-01-02", L::Action, "A", "a2"), ev("2024-02-01", L::Metric, "A", "the one after")}},
      {"times of day: part-days truncated, text order decides",
       {ev("2024-03-01 18:00:00", L::Action, "T", "a1"), ev("2024-03-02 06:00:00", L::Metric, "T", "half a day"),
        ev("2024-03-04 12:00:00", L::Reaction, "T", "two and a half"), ev("2024-03-01", L::Metric, "T", "text before")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quil::testing::TempDir dir;
    const std::string path = (dir.path() / "quil.db").string();
    ASSERT_TRUE(bulk_insert_events(path, c.events));
    std::vector<PairKey> reference;
    {
      auto conn = db::Connection::open(path);
      ASSERT_TRUE(conn);
      auto stmt = conn->prepare(kSelfJoinPairs);
      ASSERT_TRUE(stmt);
      while (stmt->step().value_or(false)) {
        reference.emplace_back(stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                               stmt->column_text(4), stmt->column_text(5), stmt->column_text(6), stmt->column_int(7));
      }
    }
    auto patterns = extract_patterns(path, std::vector<std::string>{"chainsaw_man_s1", "frieren_s1"});
    ASSERT_TRUE(patterns) << patterns.error();
    std::vector<PairKey> paired;
    for (const BenchmarkPattern& p : *patterns) {
      paired.emplace_back(p.ip_id, p.action_title, p.action_date, p.action_code, p.linked_title, p.linked_layer,
                          p.linked_date, p.days_after);
    }
    ASSERT_FALSE(reference.empty());
    // The list's order: by title, action date and delay, as the join's.
    EXPECT_TRUE(std::is_sorted(paired.begin(), paired.end(), [](const PairKey& x, const PairKey& y) {
      return std::tie(std::get<0>(x), std::get<2>(x), std::get<7>(x)) < std::tie(std::get<0>(y), std::get<2>(y), std::get<7>(y));
    }));
    // The join leaves ties in no set order: the same pairs, whatever their order among equals.
    std::sort(reference.begin(), reference.end());
    std::sort(paired.begin(), paired.end());
    EXPECT_EQ(paired, reference);
  }
}

}  // namespace
}  // namespace quil::benchmark
