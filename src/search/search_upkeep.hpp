// Upkeep of the transcript index segments_fts.
//
// Every transaction that writes segments adds a small piece (a b-tree) to
// the index, and FTS5 merges pieces only now and then, so a library written
// meeting by meeting is spread over many pieces. A search then walks each
// piece for every term and seeks in each for every excerpt it shows, which
// costs a common word's first search several milliseconds more than the
// same index in one piece. Merging the pieces changes no result: ranks,
// excerpts and matches come from the same rows.
//
// The merge is done in steps of a bounded number of pages, each its own
// short write transaction, on a connection nobody else waits for; readers
// go on meanwhile (WAL), writers wait at most one step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "db/sqlite.hpp"
#include "util/retry.hpp"

namespace quil::search {

// About this many pages of index are written per merge step (a few tens of
// milliseconds of work).
inline constexpr int kSearchIndexMergePages = 100;

// An index in more pieces than this is worth merging.
inline constexpr int64_t kMostSearchIndexPieces = 1;

// How many pieces the index is made of now.
db::Result<int64_t> search_index_pieces(db::Connection& conn);

// One step of merging every piece of the index into one: about `pages`
// pages of work in one write transaction. True while work remains.
db::Result<bool> merge_search_index_step(db::Connection& conn, int pages = kSearchIndexMergePages);

// The background merge's pause after each step.
inline constexpr std::chrono::milliseconds kSearchIndexMergePause{20};

// One step of the background merge, then, while work remains, the store let
// go before the next: pause(kSearchIndexMergePause), and the writers of this
// process that began waiting for the store meanwhile go first
// (db::let_waiting_writers_in), so a writer waits for at most the step under
// way. True while work remains. Blocks its thread for the pause and the
// writers let in.
db::Result<bool> merge_search_index_step_and_let_writers_in(db::Connection& conn, const util::Sleeper& pause,
                                                              int pages = kSearchIndexMergePages);

// Holds back FTS5's automatic merging for what the caller's open write
// transaction writes to the index. Each commit (and each statement with
// triggers) that writes to the index otherwise carries on whatever merge
// the index has begun, a few hundred pages of it every few commits, which
// turns a deletion of a few meetings from a few milliseconds into hundreds
// while the store is held. Held back, the transaction adds small pieces of
// its own (a level is merged at once only at 64 pieces, not FTS5's 16),
// which later writes or the background merge take in; until then a search
// walks a few more small pieces, and its results do not change.
struct SearchIndexMergesHeld {
  // The stored settings, nullopt when unset (FTS5's defaults).
  std::optional<int64_t> automerge;
  std::optional<int64_t> crisismerge;
};
db::Result<SearchIndexMergesHeld> hold_search_index_merges(db::Connection& conn);
// Writes out what the transaction added to the index, still without
// merging, and puts the settings back as they were, in the same transaction,
// so what is stored (committed or rolled back) is never changed.
db::Result<void> release_search_index_merges(db::Connection& conn, const SearchIndexMergesHeld& held);

}  // namespace quil::search
