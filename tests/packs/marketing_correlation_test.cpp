// The sales-to-buzz figures: the CSV reading, the weekly buckets and the
// lagged Pearson coefficients, checked against values computed apart from
// this code (Python's statistics.correlation over the same series).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "packs/marketing/time_series_correlation.hpp"

namespace quil::packs::marketing {
namespace {

using std::chrono::sys_days;

std::vector<WeeklyBucket> corr_buckets(const std::vector<uint32_t>& signals, const std::vector<double>& sales) {
  std::vector<WeeklyBucket> out;
  for (size_t i = 0; i < signals.size(); ++i) out.push_back({"w" + std::to_string(i), sales[i], signals[i]});
  return out;
}

std::string corr_day(sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return std::to_string(static_cast<int>(ymd.year())) + "-" + std::to_string(static_cast<unsigned>(ymd.month())) + "-" +
         std::to_string(static_cast<unsigned>(ymd.day()));
}

TEST(MarketingCorrelation, LagsZeroToTwelveMatchAnIndependentComputation) {
  // Sales follow the signals three weeks later, plus a little noise.
  const std::vector<uint32_t> signals = {3, 7, 2, 9, 4, 8, 1, 6, 5, 10, 2, 7, 3, 9, 4, 6, 8, 2, 5, 7, 1, 9, 3, 6, 4, 8};
  const std::vector<double> sales = {100, 120, 129, 149, 197, 128, 226, 157, 205, 121, 182, 165, 237,
                                     129, 201, 145, 219, 161, 183, 205, 134, 169, 191, 120, 220, 149};
  // statistics.correlation(signals[:26-lag], sales[lag:]) in Python 3.11.
  const double expected[13] = {-0.28334460544186796, 0.45213429719483084, -0.648858613714909,
                               0.9960573508825104,   -0.7229284788690867, 0.47091949301085284,
                               -0.4237733543270051,  0.27280841350151885, -0.22536078774650234,
                               0.41653105630276377,  -0.5259734170842424, 0.5249757171402875,
                               -0.6117502150490274};
  const auto buckets = corr_buckets(signals, sales);
  const auto all = correlations_by_lag(buckets);
  ASSERT_EQ(all.size(), 13u);
  for (int lag = 0; lag <= 12; ++lag) {
    SCOPED_TRACE(lag);
    EXPECT_EQ(all[lag].lag_weeks, lag);
    EXPECT_NEAR(all[lag].correlation_coefficient, expected[lag], 1e-12);
    EXPECT_EQ(all[lag].interpretation, interpret(expected[lag]));
  }
  auto best = best_lag(all);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->lag_weeks, 3);
  EXPECT_EQ(best->interpretation, "strong");
}

TEST(MarketingCorrelation, AFewBucketsTryFewerLagsAndAConstantSeriesGivesNoCoefficient) {
  // Six or seven buckets try lags 0 to 3 only.
  const auto six = corr_buckets({1, 5, 2, 8, 3, 9}, {10, 30, 12, 50, 20, 60});
  EXPECT_EQ(correlations_by_lag(six).back().lag_weeks, 3);
  EXPECT_FALSE(pearson_correlation_lagged(six, 4)) << "two pairs are too few";
  EXPECT_TRUE(pearson_correlation_lagged(six, 3));

  const auto flat_signals = corr_buckets({4, 4, 4, 4, 4, 4, 4, 4}, {1, 9, 2, 8, 3, 7, 4, 6});
  const auto flat_sales = corr_buckets({1, 9, 2, 8, 3, 7, 4, 6}, {5, 5, 5, 5, 5, 5, 5, 5});
  for (const auto* buckets : {&flat_signals, &flat_sales}) {
    for (uint32_t lag = 0; lag <= 4; ++lag) EXPECT_FALSE(pearson_correlation_lagged(*buckets, lag)) << lag;
    EXPECT_TRUE(correlations_by_lag(*buckets).empty());
    EXPECT_FALSE(best_lag(correlations_by_lag(*buckets)));
  }
  // Constant only over the pairs of one lag: at lag 2 the signals paired are 7, 7, 7, 7.
  const auto early_flat = corr_buckets({7, 7, 7, 7, 1, 3}, {1, 2, 3, 4, 9, 1});
  EXPECT_TRUE(pearson_correlation_lagged(early_flat, 0));
  EXPECT_FALSE(pearson_correlation_lagged(early_flat, 2));
}

TEST(MarketingCorrelation, EqualStrengthGoesToTheLargerLagAndLabelsFollowTheThresholds) {
  const std::vector<CorrelationResult> tied = {
      {0, 0.5, "moderate"}, {1, -0.5, "moderate"}, {2, 0.2, "weak"}, {3, 0.49, "moderate"}};
  auto best = best_lag(tied);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->lag_weeks, 1);
  EXPECT_DOUBLE_EQ(best->correlation_coefficient, -0.5);
  EXPECT_FALSE(best_lag(std::vector<CorrelationResult>{}));

  struct Case {
    double r;
    std::string_view label;
  };
  for (const Case& c : {Case{0.6, "strong"}, Case{-0.6, "strong"}, Case{0.5999, "moderate"}, Case{0.3, "moderate"},
                        Case{-0.3, "moderate"}, Case{0.2999, "weak"}, Case{0.0, "weak"},
                        Case{std::numeric_limits<double>::quiet_NaN(), "weak"}}) {
    EXPECT_EQ(interpret(c.r), c.label) << c.r;
  }
}

TEST(MarketingCorrelation, TheCsvYieldsExactlyItsReadableRowsInDateOrder) {
  const std::string csv =
      "date,sales\r\n"
      "\n"
      "# a comment\n"
      "2024-01-15,100\r\n"
      "2024-1-8, 50.5 ,note\n"
      "  2024-01-22 , -2e1\n"
      "2024-01-29\n"
      "someday,10\n"
      "2024-02-05,ten\n"
      "2024-02-30,7\n"
      "2024-01-15x,7\n"
      "\"2024-02-12\",7\n"
      "2024-02-19,1,200\n"
      "2024-01-15,+3\n"
      "2024-03-04,inf";
  const auto points = parse_sales_csv(csv);
  struct Row {
    const char* day;
    double value;
  };
  const std::vector<Row> expected = {{"2024-1-8", 50.5},  {"2024-1-15", 100}, {"2024-1-15", 3},
                                     {"2024-1-22", -20}, {"2024-2-19", 1},   {"2024-3-4", INFINITY}};
  ASSERT_EQ(points.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(corr_day(points[i].day), expected[i].day) << i;
    EXPECT_EQ(points[i].value, expected[i].value) << i;
  }
  EXPECT_TRUE(parse_sales_csv("").empty());
  EXPECT_TRUE(parse_sales_csv("date,sales\n\n").empty());
}

TEST(MarketingCorrelation, WeeksStartOnMondayInUtcAndTheWeeksBetweenAreFilled) {
  const std::vector<SalesPoint> sales = {
      {sys_days(std::chrono::year(2024) / 1 / 1), 10},   // Monday
      {sys_days(std::chrono::year(2024) / 1 / 7), 5},    // Sunday of the same week
      {sys_days(std::chrono::year(2024) / 1 / 24), 7},   // Wednesday, two weeks on
  };
  const std::vector<std::string> signals = {
      "2024-01-08T02:00:00+09:00",  // Monday morning in Tokyo is Sunday in UTC: the first week
      "2024-01-08T00:00:00+00:00",  // Monday at midnight UTC: its own week
      "2024-02-05T12:00:00Z",       // after the last sale: a week of its own, sales 0
      "not a time",
  };
  const auto buckets = build_weekly_buckets(sales, signals);
  struct Week {
    const char* start;
    double sales;
    uint32_t signals;
  };
  const std::vector<Week> expected = {{"2024-01-01", 15, 1}, {"2024-01-08", 0, 1}, {"2024-01-15", 0, 0},
                                      {"2024-01-22", 7, 0},  {"2024-01-29", 0, 0}, {"2024-02-05", 0, 1}};
  ASSERT_EQ(buckets.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(buckets[i].week_start, expected[i].start) << i;
    EXPECT_EQ(buckets[i].sales_value, expected[i].sales) << i;
    EXPECT_EQ(buckets[i].signal_count, expected[i].signals) << i;
  }
  EXPECT_TRUE(build_weekly_buckets({}, {}).empty());
}

}  // namespace
}  // namespace quil::packs::marketing
