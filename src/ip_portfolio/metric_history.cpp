#include "ip_portfolio/metric_history.hpp"

#include <cmath>

#include "db/sqlite.hpp"
#include "util/json_fields.hpp"

namespace quil::ip_portfolio {
namespace {

constexpr std::string_view kMetricsTable =
    "CREATE TABLE IF NOT EXISTS ip_metrics_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id TEXT NOT NULL,"
    " ip_id TEXT NOT NULL,"
    " metric_name TEXT NOT NULL,"
    " value REAL NOT NULL,"
    " recorded_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS idx_ip_metrics_history_lookup"
    " ON ip_metrics_history (user_id, ip_id, metric_name, recorded_at DESC);";

// The window's first and newest value of each metric. The earliest row's
// value comes from a bare column beside MIN(); the newest through the
// sub-query for the latest stamp, whose largest value wins a tie.
constexpr std::string_view kDiffQuery =
    "SELECT h.metric_name, h.value, MIN(h.recorded_at),"
    " (SELECT MAX(l.value) FROM ip_metrics_history l"
    "   WHERE l.user_id = ?1 AND l.ip_id = ?2 AND l.metric_name = h.metric_name"
    "     AND l.recorded_at = (SELECT MAX(t.recorded_at) FROM ip_metrics_history t"
    "       WHERE t.user_id = ?1 AND t.ip_id = ?2 AND t.metric_name = h.metric_name"
    "         AND t.recorded_at >= datetime('now', '-' || ?3 || ' days'))),"
    " COUNT(*)"
    " FROM ip_metrics_history h"
    " WHERE h.user_id = ?1 AND h.ip_id = ?2 AND h.recorded_at >= datetime('now', '-' || ?3 || ' days')"
    " GROUP BY h.metric_name";

}  // namespace

std::expected<void, std::string> record_metric(const std::string& db_path, std::string_view user_id,
                                               std::string_view ip_id, std::string_view metric_name, double value) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::unexpected("record_metric: open DB failed: " + conn.error().message());
  if (auto made = conn->exec_batch(kMetricsTable); !made) {
    return std::unexpected("record_metric: ensure_table failed: " + made.error().message());
  }
  auto inserted = conn->execute(
      "INSERT INTO ip_metrics_history (user_id, ip_id, metric_name, value) VALUES (?1, ?2, ?3, ?4)", user_id, ip_id,
      metric_name, value);
  if (!inserted) return std::unexpected("record_metric: insert failed: " + inserted.error().message());
  return {};
}

std::expected<std::vector<MetricDiff>, std::string> compute_diff(const std::string& db_path, std::string_view user_id,
                                                                 std::string_view ip_id, uint32_t days) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::unexpected("compute_diff: open DB failed: " + conn.error().message());
  if (auto made = conn->exec_batch(kMetricsTable); !made) {
    return std::unexpected("compute_diff: ensure_table failed: " + made.error().message());
  }
  auto stmt = conn->prepare(kDiffQuery);
  if (!stmt) return std::unexpected("compute_diff: prepare failed: " + stmt.error().message());
  stmt->bind(1, user_id).bind(2, ip_id).bind(3, static_cast<int64_t>(days));
  std::vector<MetricDiff> out;
  bool first = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      // A bind failure surfaces at the first step.
      return std::unexpected((first ? "compute_diff: query failed: " : "compute_diff: row decode failed: ") +
                             row.error().message());
    }
    first = false;
    if (!*row) break;
    db::RowReader r(*stmt);
    std::string name = r.text(0);
    const double earliest = r.real(1);
    std::optional<double> newest;
    if (!stmt->is_null(3)) newest = r.real(3);
    const int64_t count = r.integer(4);
    if (r.failed()) return std::unexpected("compute_diff: row decode failed: " + r.error().message());
    MetricDiff diff{.metric_name = std::move(name), .current_value = newest.value_or(earliest)};
    if (count < 2) {
      diff.trend = "flat";
    } else {
      diff.previous_value = earliest;
      diff.delta_abs = diff.current_value - earliest;
      diff.delta_pct = std::fabs(earliest) > 1e-9 ? diff.delta_abs / earliest * 100.0 : 0.0;
      diff.trend = diff.delta_abs > 0 ? "up" : diff.delta_abs < 0 ? "down" : "flat";
    }
    out.push_back(std::move(diff));
  }
  return out;
}

OrderedJson to_json(const MetricDiff& diff) {
  return QUIL_JSON_FIELDS(diff, metric_name, previous_value, current_value, delta_abs, delta_pct, trend);
}

}  // namespace quil::ip_portfolio
