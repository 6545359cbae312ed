#include "meetings/segment_sync_ids.hpp"

#include "db/lock_waits.hpp"

namespace quil::meetings {
namespace {

db::Result<bool> sync_id_index_exists(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_segments_sync_id')");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) != 0;
}

db::Result<int64_t> largest_segment_id(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT COALESCE(MAX(id), 0) FROM segments");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

// With the index: the segments it finds without an id, up to span of them.
db::Result<SyncIdFill> fill_through_index(db::Connection& conn, SyncIdFill from, int64_t span) {
  auto given = conn.execute(
      "UPDATE segments SET sync_id = lower(hex(randomblob(16))) WHERE id IN ("
      "SELECT id FROM segments WHERE sync_id IS NULL UNION ALL SELECT id FROM segments WHERE sync_id = '' "
      "LIMIT ?1)",
      span);
  if (!given) return std::unexpected(given.error());
  from.filled += *given;
  from.done = *given < span;
  return from;
}

}  // namespace

db::Result<bool> segment_sync_ids_wanted(db::Connection& conn) {
  auto indexed = sync_id_index_exists(conn);
  if (!indexed) return std::unexpected(indexed.error());
  if (!*indexed) return true;
  auto stmt = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM segments WHERE sync_id IS NULL) OR EXISTS (SELECT 1 FROM segments WHERE sync_id = '')");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int(0) != 0;
}

db::Result<SyncIdFill> fill_segment_sync_ids_step(db::Connection& conn, SyncIdFill from, int64_t span) {
  if (from.done) return from;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto indexed = sync_id_index_exists(conn);
  if (!indexed) return std::unexpected(indexed.error());
  if (*indexed) {
    auto step = fill_through_index(conn, from, span);
    if (!step) return step;
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return step;
  }
  auto last = largest_segment_id(conn);
  if (!last) return std::unexpected(last.error());
  const int64_t until = from.after_id + span;
  auto given = conn.execute(
      "UPDATE segments SET sync_id = lower(hex(randomblob(16))) "
      "WHERE id > ?1 AND id <= ?2 AND (sync_id IS NULL OR sync_id = '')",
      from.after_id, until);
  if (!given) return std::unexpected(given.error());
  SyncIdFill next{.after_id = until, .filled = from.filled + *given, .done = until >= *last};
  if (next.done) {
    if (auto made = conn.exec_batch(kSegmentSyncIdIndex); !made) return std::unexpected(made.error());
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return next;
}

db::Result<SyncIdFill> fill_segment_sync_ids(db::Connection& conn, const std::function<bool()>& should_go_on) {
  SyncIdFill at;
  for (;;) {
    auto step = fill_segment_sync_ids_step(conn, at);
    if (!step) return step;
    at = *step;
    if (at.done) return at;
    db::let_waiting_writers_in();
    if (should_go_on && !should_go_on()) return at;
  }
}

}  // namespace quil::meetings
