#include "meetings/segment_blocks.hpp"

#include <sqlite3.h>

#include "db/db.hpp"

namespace quil::meetings {

db::Result<bool> FileChangeWatch::unchanged(db::Connection& conn) {
  auto stmt = conn.prepare_cached("PRAGMA data_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  seen_ = Mark{*row ? (*stmt)->column_int(0) : -1, sqlite3_total_changes64(conn.raw())};
  return noted_ == seen_;
}

db::Result<std::optional<SegmentBlockVersions>> read_segment_block_versions(db::Connection& conn) {
  if (!db::sqlite_table_exists(conn, "segments_text_versions")) return std::optional<SegmentBlockVersions>();
  auto stmt = conn.prepare_cached("SELECT block, version FROM segments_text_versions");
  if (!stmt) return std::unexpected(stmt.error());
  SegmentBlockVersions versions;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SegmentBlockVersions>(std::move(versions));
    versions[(*stmt)->column_int(0)] = (*stmt)->column_int(1);
  }
}

std::vector<std::pair<int64_t, int64_t>> changed_segment_blocks(const SegmentBlockVersions& known,
                                                                const SegmentBlockVersions& now) {
  std::vector<std::pair<int64_t, int64_t>> changed;
  for (const auto& [block, version] : now) {
    auto found = known.find(block);
    if (found == known.end() || found->second != version) changed.emplace_back(block, version);
  }
  for (const auto& [block, version] : known) {
    if (version != 0 && !now.contains(block)) changed.emplace_back(block, 0);
  }
  return changed;
}

}  // namespace quil::meetings
