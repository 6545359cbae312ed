#include "search/search_upkeep.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "db/lock_waits.hpp"

namespace quil::search {

namespace {
// FTS5's own defaults, what a store without these settings uses.
constexpr int64_t kFts5DefaultAutomerge = 4;
constexpr int64_t kFts5DefaultCrisisMerge = 16;
// While merges are held back, a level of the index is merged at once only
// when it has this many pieces: the pieces a held write adds are small, and
// merging them with a level of the library's own (what a merge at FTS5's
// 16 pieces comes to) costs a hundred milliseconds. FTS5 refuses a write
// past 2,000 pieces in all; this keeps far below.
constexpr int64_t kHeldCrisisMerge = 64;
}  // namespace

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

db::Result<bool> merge_search_index_step_and_let_writers_in(db::Connection& conn, const util::Sleeper& pause, int pages) {
  auto more = merge_search_index_step(conn, pages);
  if (!more || !*more) return more;
  if (pause) pause(kSearchIndexMergePause);
  db::let_waiting_writers_in();
  return more;
}

namespace {

// The stored value of one of the index's settings; nullopt when unset.
db::Result<std::optional<int64_t>> index_setting(db::Connection& conn, std::string_view key) {
  auto stmt = conn.prepare_cached("SELECT v FROM segments_fts_config WHERE k = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(key);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>{};
  return std::optional<int64_t>{(*stmt)->column_int(0)};
}

db::Result<void> set_index_setting(db::Connection& conn, std::string_view key, int64_t value) {
  auto set = conn.execute_cached("INSERT INTO segments_fts(segments_fts, rank) VALUES(?1, ?2)", key, value);
  if (!set) return std::unexpected(set.error());
  return {};
}

// Puts a setting back as stored before: the same value, or no row, which
// FTS5 reads as its default.
db::Result<void> restore_index_setting(db::Connection& conn, std::string_view key, std::optional<int64_t> stored,
                                       int64_t fts5_default) {
  if (auto set = set_index_setting(conn, key, stored.value_or(fts5_default)); !set) return set;
  if (!stored) {
    if (auto removed = conn.execute_cached("DELETE FROM segments_fts_config WHERE k = ?1", key); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return {};
}

}  // namespace

db::Result<SearchIndexMergesHeld> hold_search_index_merges(db::Connection& conn) {
  SearchIndexMergesHeld held;
  auto automerge = index_setting(conn, "automerge");
  if (!automerge) return std::unexpected(automerge.error());
  auto crisismerge = index_setting(conn, "crisismerge");
  if (!crisismerge) return std::unexpected(crisismerge.error());
  held.automerge = *automerge;
  held.crisismerge = *crisismerge;
  if (auto off = set_index_setting(conn, "automerge", 0); !off) return std::unexpected(off.error());
  if (auto later = set_index_setting(conn, "crisismerge", kHeldCrisisMerge); !later) {
    return std::unexpected(later.error());
  }
  return held;
}

db::Result<void> release_search_index_merges(db::Connection& conn, const SearchIndexMergesHeld& held) {
  // FTS5 writes its pending rows out when a savepoint opens.
  if (auto flushed = conn.exec_batch("SAVEPOINT search_index_flush; RELEASE search_index_flush"); !flushed) {
    return std::unexpected(flushed.error());
  }
  if (auto put = restore_index_setting(conn, "automerge", held.automerge, kFts5DefaultAutomerge); !put) return put;
  return restore_index_setting(conn, "crisismerge", held.crisismerge, kFts5DefaultCrisisMerge);
}

}  // namespace quil::search
