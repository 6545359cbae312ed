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

#include <cstdint>

#include "db/sqlite.hpp"

namespace quil::meetings {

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

}  // namespace quil::meetings
