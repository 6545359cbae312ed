#include "meetings/search_upkeep.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

namespace quil::meetings {

db::Result<int64_t> search_index_pieces(db::Connection& conn) {
  // Each piece has at least one row in the index's page directory.
  auto stmt = conn.prepare("SELECT count(DISTINCT segid) FROM segments_fts_idx");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

db::Result<bool> merge_search_index_step(db::Connection& conn, int pages) {
  // A negative budget merges pieces of every level, as 'optimize' does, in
  // steps; FTS5 changes fewer than two rows once nothing is left to merge.
  const int before = sqlite3_total_changes(conn.raw());
  if (auto done = conn.exec_batch(
          fmt::format("INSERT INTO segments_fts(segments_fts, rank) VALUES('merge', {})", -std::max(pages, 1)));
      !done) {
    return std::unexpected(done.error());
  }
  return sqlite3_total_changes(conn.raw()) - before >= 2;
}

}  // namespace quil::meetings
