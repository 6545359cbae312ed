// The marketing action "time_series_correlation": does buzz about a title
// move its sales, and with how many weeks of delay? The user's sales series
// (CSV text) and the Sentinel's signals of the title are summed into
// Monday-based calendar weeks, every week from the first to the last being
// present, and the signal count of each week is correlated (Pearson) with
// the sales of the same week and of up to twelve later weeks. The figures
// are computed here; the model only writes the wording.
//
// Pure functions below; the action opens its own store connection for the
// signal read. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "packs/base.hpp"
#include "packs/marketing/actions.hpp"

namespace quil::packs::marketing {

struct SalesPoint {
  std::chrono::sys_days day;
  double value = 0;
};

// The readable rows of the CSV, sorted by date (stable: equal dates keep
// their order). A row is "date,value[,...]": the date "%Y-%m-%d" (month and
// day of one or two digits, nothing after the day), the value a decimal
// number (sign, fraction, exponent; inf and nan too). Blank lines, lines
// starting with "#", header lines and malformed rows are passed over.
std::vector<SalesPoint> parse_sales_csv(std::string_view csv);

// The Monday on or before the day.
std::chrono::sys_days week_start_of(std::chrono::sys_days day);

struct WeeklyBucket {
  std::string week_start;  // "%Y-%m-%d", a Monday
  double sales_value = 0;
  uint32_t signal_count = 0;
};

// One bucket per calendar week from the earliest to the latest week that
// holds a sales point or a signal, the weeks between included with zeros,
// so consecutive buckets are exactly seven days apart and a lag counts
// weeks. A signal counts in the week of its UTC date; a time stamp that is
// not RFC 3339 is passed over.
std::vector<WeeklyBucket> build_weekly_buckets(std::span<const SalesPoint> sales,
                                               std::span<const std::string> signal_times);

// The Pearson coefficient between the signal counts of buckets 0..n-lag-1
// and the sales of buckets lag..n-1 (signals lead sales); nothing with
// fewer than three pairs or when either series is constant over the pairs.
std::optional<double> pearson_correlation_lagged(std::span<const WeeklyBucket> buckets, uint32_t lag);

// "strong" for |r| >= 0.6, "moderate" for |r| >= 0.3, else "weak" (NaN too).
std::string_view interpret(double r);

struct CorrelationResult {
  int32_t lag_weeks = 0;
  double correlation_coefficient = 0;
  std::string interpretation;
};

// Every lag from 0 to min(n / 2, 12) that has a coefficient, ascending.
std::vector<CorrelationResult> correlations_by_lag(std::span<const WeeklyBucket> buckets);

// The largest |r|; among equal |r| the larger lag.
std::optional<CorrelationResult> best_lag(std::span<const CorrelationResult> correlations);


}  // namespace quil::packs::marketing
