#include "sentinel/signal_tallies.hpp"

#include "db/sqlite.hpp"

namespace quil::sentinel {
namespace {

// The single COUNT(*) of a prepared, bound statement.
template <class... Args>
SentinelResult<int64_t> tallies_count(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::unexpected(SentinelError::storage("query", row.error()));
  if (!*row) return int64_t{0};
  return stmt->column_int(0);
}

}  // namespace

SentinelResult<WindowTally> watch_window_tally(db::Connection& conn, std::string_view user_id,
                                               std::string_view topic, std::string_view vertical,
                                               std::string_view window_start, std::string_view previous_start) {
  WindowTally tally;
  auto total = tallies_count(conn, "SELECT COUNT(*) FROM sentinel_signals WHERE user_id=?1 AND topic=?2 AND vertical=?3",
                             user_id, topic, vertical);
  if (!total) return std::unexpected(total.error());
  auto current = tallies_count(
      conn, "SELECT COUNT(*) FROM sentinel_signals WHERE user_id=?1 AND topic=?2 AND vertical=?3 AND captured_at >= ?4",
      user_id, topic, vertical, window_start);
  if (!current) return std::unexpected(current.error());
  auto previous = tallies_count(conn,
                                "SELECT COUNT(*) FROM sentinel_signals WHERE user_id=?1 AND topic=?2 AND vertical=?3"
                                " AND captured_at >= ?4 AND captured_at < ?5",
                                user_id, topic, vertical, previous_start, window_start);
  if (!previous) return std::unexpected(previous.error());
  tally.total = *total;
  tally.current = *current;
  tally.previous = *previous;

  auto stmt = conn.prepare(
      "SELECT signal_kind, COUNT(*) FROM sentinel_signals"
      " WHERE user_id=?1 AND topic=?2 AND vertical=?3 AND captured_at >= ?4"
      " GROUP BY signal_kind ORDER BY COUNT(*) DESC, signal_kind LIMIT 5");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind_all(user_id, topic, vertical, window_start);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(SentinelError::storage("query", row.error()));
    if (!*row) break;
    db::RowReader r(*stmt);
    std::string kind = r.text(0);
    const int64_t count = r.integer(1);
    if (r.failed()) {
      // A row without a kind: the kinds cannot be told, the counts stand.
      tally.top_kinds.clear();
      break;
    }
    tally.top_kinds.emplace_back(std::move(kind), static_cast<uint32_t>(count));
  }
  return tally;
}

SentinelResult<std::vector<std::string>> topic_capture_times(db::Connection& conn, std::string_view user_id,
                                                             std::string_view topic, std::string_view since) {
  auto stmt = conn.prepare(
      "SELECT captured_at FROM sentinel_signals WHERE user_id=?1 AND topic=?2 AND captured_at >= ?3"
      " ORDER BY captured_at ASC");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind_all(user_id, topic, since);
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(SentinelError::storage("query", row.error()));
    if (!*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

SentinelResult<std::vector<std::pair<std::string, int64_t>>> topic_kind_counts(db::Connection& conn,
                                                                               std::string_view user_id,
                                                                               std::string_view topic,
                                                                               std::string_view since) {
  auto stmt = conn.prepare(
      "SELECT signal_kind, COUNT(*) FROM sentinel_signals WHERE user_id=?1 AND topic=?2 AND captured_at >= ?3"
      " GROUP BY signal_kind");
  if (!stmt) return std::unexpected(SentinelError::storage("prepare", stmt.error()));
  stmt->bind_all(user_id, topic, since);
  std::vector<std::pair<std::string, int64_t>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(SentinelError::storage("query", row.error()));
    if (!*row) break;
    db::RowReader r(*stmt);
    std::string kind = r.text(0);
    const int64_t count = r.integer(1);
    if (!r.failed()) out.emplace_back(std::move(kind), count);
  }
  return out;
}

}  // namespace quil::sentinel
