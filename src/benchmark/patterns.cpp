#include "benchmark/patterns.hpp"

#include <fmt/format.h>

#include "benchmark/store.hpp"
#include "benchmark/types.hpp"
#include "db/sqlite.hpp"

namespace quil::benchmark {
namespace {

// The action (a) joined to its later outcomes (m) of the same title and
// code; {} is the list of target placeholders. Without statistics the
// planner would walk the outcomes by (title, layer, date) and, for each, every
// earlier action of the title: quadratic in a title's events. CROSS JOIN
// keeps the actions outside and the unary plus keeps the outcome's layer and
// date off the index, so each action finds its outcomes through (title, code).
constexpr std::string_view kPairsSql =
    "SELECT a.ip_id, a.event_type, a.title, a.event_date, a.source_url, a.related_action_id,"
    " m.event_type, m.layer, m.title, m.metric_value, m.metric_type, m.metric_change, m.source_url, m.event_date,"
    " CAST(julianday(m.event_date) - julianday(a.event_date) AS INTEGER) AS days_after"
    " FROM benchmark_timeline_events a CROSS JOIN benchmark_timeline_events m"
    " ON m.related_action_id = a.related_action_id AND m.ip_id = a.ip_id AND m.id != a.id"
    " WHERE a.layer = 'action' AND +m.layer IN ('metric', 'reaction') AND +m.event_date >= a.event_date"
    " AND a.ip_id IN ({})"
    " ORDER BY a.ip_id, a.event_date ASC, days_after ASC";

db::Result<BenchmarkPattern> read_pattern_row(const db::Statement& stmt) {
  db::RowReader r(stmt);
  BenchmarkPattern p;
  p.ip_id = r.text(0);
  p.action_event_type = r.text(1);
  p.action_title = r.text(2);
  p.action_date = r.text(3);
  p.action_url = r.text(4);
  p.action_code = r.text(5);
  p.linked_event_type = r.text(6);
  p.linked_layer = r.text(7);
  p.linked_title = r.text(8);
  if (!stmt.is_null(9)) p.linked_metric_value = r.real(9);
  p.linked_metric_type = r.opt_text(10);
  p.linked_metric_change = r.opt_text(11);
  p.linked_url = r.text(12);
  p.linked_date = r.text(13);
  p.days_after = r.integer(14);
  if (r.failed()) return std::unexpected(r.error());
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
  OrderedJson out = OrderedJson::object();
  out["ip_id"] = p.ip_id;
  out["action_event_type"] = p.action_event_type;
  out["action_title"] = p.action_title;
  out["action_date"] = p.action_date;
  out["action_url"] = p.action_url;
  out["action_code"] = p.action_code;
  out["linked_event_type"] = p.linked_event_type;
  out["linked_layer"] = p.linked_layer;
  out["linked_title"] = p.linked_title;
  out["linked_metric_value"] = or_null(p.linked_metric_value);
  out["linked_metric_type"] = or_null(p.linked_metric_type);
  out["linked_metric_change"] = or_null(p.linked_metric_change);
  out["linked_url"] = p.linked_url;
  out["linked_date"] = p.linked_date;
  out["days_after"] = p.days_after;
  return out;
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
  auto stmt = conn->prepare(fmt::format(fmt::runtime(kPairsSql), placeholders));
  if (!stmt) return std::unexpected("extract_patterns: prepare failed: " + stmt.error().message());
  for (size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
  std::vector<BenchmarkPattern> out;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected((first ? "extract_patterns: query failed: " : "extract_patterns: row decode failed: ") +
                             row.error().message());
    }
    if (!*row) break;
    auto pattern = read_pattern_row(*stmt);
    if (!pattern) return std::unexpected("extract_patterns: row decode failed: " + pattern.error().message());
    out.push_back(std::move(*pattern));
  }
  return out;
}

std::vector<const BenchmarkPattern*> metric_patterns(std::span<const BenchmarkPattern> patterns) {
  return patterns_of_layer(patterns, "metric");
}

std::vector<const BenchmarkPattern*> reaction_patterns(std::span<const BenchmarkPattern> patterns) {
  return patterns_of_layer(patterns, "reaction");
}

}  // namespace quil::benchmark
