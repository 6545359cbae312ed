#include "benchmark/patterns.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "benchmark/store.hpp"
#include "benchmark/types.hpp"
#include "db/sqlite.hpp"
#include "util/json_fields.hpp"

namespace quil::benchmark {
namespace {

// Every action and outcome of the target titles in one ordered read: the
// rows of one title and code together, each group by date. {} is the list
// of target placeholders, then the condition that leaves out an import
// under way. The pairing itself is done after the read, so the read
// snapshot is held only as long as the rows take to arrive.
constexpr std::string_view kPairableRowsSql =
    "SELECT id, layer, ip_id, related_action_id, event_type, title, event_date, source_url,"
    " metric_value, metric_type, metric_change, julianday(event_date)"
    " FROM benchmark_timeline_events"
    " WHERE ip_id IN ({}) AND layer IN ('action', 'metric', 'reaction') AND {}"
    " ORDER BY ip_id, related_action_id, event_date, id";

// One row of the read, action or outcome.
struct PairableRow {
  int64_t id = 0;
  bool action = false;
  std::string layer;
  std::string ip_id;
  std::string code;
  std::string event_type;
  std::string title;
  std::string date;
  std::string url;
  std::optional<double> metric_value;
  std::optional<std::string> metric_type;
  std::optional<std::string> metric_change;
  std::optional<double> julian_day;  // none when the store cannot read the date
};

db::Result<PairableRow> read_pairable_row(const db::Statement& stmt) {
  PairableRow row;
  auto read = db::read_row(stmt, row.id, row.layer, row.ip_id, row.code, row.event_type, row.title, row.date, row.url,
                           row.metric_value, row.metric_type, row.metric_change, row.julian_day);
  if (!read) return std::unexpected(read.error());
  row.action = row.layer == "action";
  return row;
}

// One pair before it is written out, with the ids that settle ties.
struct PairRef {
  const PairableRow* action;
  const PairableRow* outcome;
  int64_t days_after;
};

// Pairs each action of one title-and-code group (rows by date) with every
// outcome of the group dated on or after it; the outcomes from the first
// such one on, found by binary search, so the work is the pairs made plus
// a logarithm per action. The error when a pair's days cannot be counted.
std::expected<void, std::string> pair_group(std::span<const PairableRow> group, std::vector<PairRef>& out) {
  std::vector<const PairableRow*> outcomes;
  for (const PairableRow& row : group) {
    if (!row.action) outcomes.push_back(&row);
  }
  for (const PairableRow& action : group) {
    if (!action.action) continue;
    auto first = std::lower_bound(outcomes.begin(), outcomes.end(), action.date,
                                  [](const PairableRow* row, const std::string& date) { return row->date < date; });
    for (auto it = first; it != outcomes.end(); ++it) {
      const PairableRow& outcome = **it;
      if (!action.julian_day || !outcome.julian_day) {
        return std::unexpected(std::string("Invalid column type Null at index: 14, name: days_after"));
      }
      // As the store's CAST of the difference: truncated toward zero.
      out.push_back({&action, &outcome, static_cast<int64_t>(*outcome.julian_day - *action.julian_day)});
    }
  }
  return {};
}

BenchmarkPattern pattern_of(const PairRef& pair) {
  const PairableRow& a = *pair.action;
  const PairableRow& m = *pair.outcome;
  BenchmarkPattern p;
  p.ip_id = a.ip_id;
  p.action_event_type = a.event_type;
  p.action_title = a.title;
  p.action_date = a.date;
  p.action_url = a.url;
  p.action_code = a.code;
  p.linked_event_type = m.event_type;
  p.linked_layer = m.layer;
  p.linked_title = m.title;
  p.linked_metric_value = m.metric_value;
  p.linked_metric_type = m.metric_type;
  p.linked_metric_change = m.metric_change;
  p.linked_url = m.url;
  p.linked_date = m.date;
  p.days_after = pair.days_after;
  return p;
}

std::vector<const BenchmarkPattern*> patterns_of_layer(std::span<const BenchmarkPattern> patterns,
                                                       std::string_view layer) {
  std::vector<const BenchmarkPattern*> out;
  for (const BenchmarkPattern& p : patterns) {
    if (p.linked_layer == layer) out.push_back(&p);
  }
  return out;
}

}  // namespace

OrderedJson to_json(const BenchmarkPattern& p) {
  return QUIL_JSON_FIELDS(p, ip_id, action_event_type, action_title, action_date, action_url, action_code,
                          linked_event_type, linked_layer, linked_title, linked_metric_value, linked_metric_type,
                          linked_metric_change, linked_url, linked_date, days_after);
}

std::expected<std::vector<BenchmarkPattern>, std::string> extract_patterns(
    const std::string& db_path, const std::optional<std::vector<std::string>>& targets) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("extract_patterns: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("extract_patterns: ensure_tables failed: " + made.error());
  std::vector<std::string> ids =
      targets ? *targets : std::vector<std::string>(BENCHMARK_IP_IDS.begin(), BENCHMARK_IP_IDS.end());
  // Only numbered placeholders reach the text; the ids are bound.
  std::string placeholders;
  for (size_t i = 0; i < ids.size(); ++i) placeholders += fmt::format("{}?{}", i > 0 ? "," : "", i + 1);
  auto stmt = conn->prepare(fmt::format(fmt::runtime(kPairableRowsSql), placeholders, kFinishedImportsOnly));
  if (!stmt) return std::unexpected("extract_patterns: prepare failed: " + stmt.error().message());
  for (size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
  std::vector<PairableRow> rows;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected((first ? "extract_patterns: query failed: " : "extract_patterns: row decode failed: ") +
                             row.error().message());
    }
    if (!*row) break;
    auto read = read_pairable_row(*stmt);
    if (!read) return std::unexpected("extract_patterns: row decode failed: " + read.error().message());
    rows.push_back(std::move(*read));
  }
  stmt->reset();  // the read snapshot ends here
  std::vector<PairRef> pairs;
  for (size_t begin = 0; begin < rows.size();) {
    size_t end = begin + 1;
    while (end < rows.size() && rows[end].ip_id == rows[begin].ip_id && rows[end].code == rows[begin].code) ++end;
    auto paired = pair_group(std::span<const PairableRow>(rows).subspan(begin, end - begin), pairs);
    if (!paired) return std::unexpected("extract_patterns: row decode failed: " + paired.error());
    begin = end;
  }
  // Title, action date, days; then the action and the outcome in the order
  // they were stored, so equal keys always come in one order.
  std::sort(pairs.begin(), pairs.end(), [](const PairRef& x, const PairRef& y) {
    if (int c = x.action->ip_id.compare(y.action->ip_id); c != 0) return c < 0;
    if (int c = x.action->date.compare(y.action->date); c != 0) return c < 0;
    if (x.days_after != y.days_after) return x.days_after < y.days_after;
    if (x.action->id != y.action->id) return x.action->id < y.action->id;
    return x.outcome->id < y.outcome->id;
  });
  std::vector<BenchmarkPattern> out;
  out.reserve(pairs.size());
  for (const PairRef& pair : pairs) out.push_back(pattern_of(pair));
  return out;
}

std::vector<const BenchmarkPattern*> metric_patterns(std::span<const BenchmarkPattern> patterns) {
  return patterns_of_layer(patterns, "metric");
}

std::vector<const BenchmarkPattern*> reaction_patterns(std::span<const BenchmarkPattern> patterns) {
  return patterns_of_layer(patterns, "reaction");
}

}  // namespace quil::benchmark
