// Action-to-outcome pairs of the benchmark timeline: every action of a
// title matched with each metric or reaction of the same title that shares
// its action code and is dated on or after it, with the whole days between.
// Nothing is aggregated or scored; every pair is reported on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace quil::benchmark {

struct BenchmarkPattern {
  std::string ip_id;  // both events share it
  std::string action_event_type;
  std::string action_title;
  std::string action_date;
  std::string action_url;
  std::string action_code;  // the shared related_action_id
  std::string linked_event_type;
  std::string linked_layer;  // the stored text: "metric" or "reaction"
  std::string linked_title;
  std::optional<double> linked_metric_value;
  std::optional<std::string> linked_metric_type;
  std::optional<std::string> linked_metric_change;
  std::string linked_url;
  std::string linked_date;
  int64_t days_after = 0;  // from the action's date to the outcome's, truncated
};

// Keys in declaration order; absent metric fields are null.
OrderedJson to_json(const BenchmarkPattern& pattern);

// The pairs of the target titles (the six benchmark titles when none are
// named; an empty list gives none), grouped by title, then by action date,
// then by days_after ascending, then by the action's and the outcome's
// order of storing. One ordered read of the titles' rows (a short read
// snapshot, which holds up no writer), then the pairing in memory: the
// work grows with the rows times the logarithm of a code's rows plus the
// pairs made, however many rows share a code (the empty code too). Rows of
// an import under way take no part. Errors: "extract_patterns: open DB failed: {}", "... ensure_tables
// failed: {}", "... prepare failed: {}", "... query failed: {}", "... row
// decode failed: {}" (a date the store cannot read ends the whole list).
std::expected<std::vector<BenchmarkPattern>, std::string> extract_patterns(
    const std::string& db_path, const std::optional<std::vector<std::string>>& targets = std::nullopt);

// The patterns whose linked_layer is exactly "metric" / "reaction", in list
// order; they point into the list, which must outlive them.
std::vector<const BenchmarkPattern*> metric_patterns(std::span<const BenchmarkPattern> patterns);
std::vector<const BenchmarkPattern*> reaction_patterns(std::span<const BenchmarkPattern> patterns);

}  // namespace quil::benchmark
