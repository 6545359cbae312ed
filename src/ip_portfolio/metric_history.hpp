// The recorded history of a title's key figures per user (health score,
// catalogue members, forum subscribers) and their change over a window of
// days. Owns the table ip_metrics_history, created on first use. Each call
// opens a connection of its own on the store's file and closes it; the
// file's own locking orders concurrent writers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quil::ip_portfolio {

// One metric's change over the window.
struct MetricDiff {
  std::string metric_name;
  std::optional<double> previous_value;  // absent when the window holds one row
  double current_value = 0;
  double delta_abs = 0;
  double delta_pct = 0;
  std::string trend;  // "up", "down" or "flat"
};

// Appends one value, stamped by the store with its current UTC second.
// Errors: "record_metric: open DB failed: {}", "record_metric:
// ensure_table failed: {}", "record_metric: insert failed: {}".
std::expected<void, std::string> record_metric(const std::string& db_path, std::string_view user_id,
                                               std::string_view ip_id, std::string_view metric_name, double value);

// Every metric of the user's title stamped within the last `days` days, in
// ascending metric name: the window's first value against its newest (the
// largest of several sharing the newest stamp). Errors name the step:
// "compute_diff: open DB failed: {}", "... ensure_table failed: {}",
// "... prepare failed: {}", "... query failed: {}", "... row decode failed: {}".
std::expected<std::vector<MetricDiff>, std::string> compute_diff(const std::string& db_path, std::string_view user_id,
                                                                 std::string_view ip_id, uint32_t days);

OrderedJson to_json(const MetricDiff& diff);

}  // namespace quil::ip_portfolio
