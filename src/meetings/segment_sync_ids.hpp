// Giving sync ids to segments that have none: a store from an older
// version, or one another program wrote, can hold a million segments
// without one. Device sync keys a segment by its sync id, so each needs one,
// and the unique index over them can be made only once no two share the
// empty one. The fill-in runs in short steps on a connection of its own,
// off start-up, so the window answers at once; each step commits, so a fill
// cut short (the program quit or was killed) goes on at the next start from
// the rows still without one.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::meetings {

// The unique index of segment sync ids: made at once in a store without
// segments (meetings/schema.hpp), in one with segments by the fill-in that
// gave each of them an id, since the index cannot hold two empty ids.
inline constexpr std::string_view kSegmentSyncIdIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_segments_sync_id ON segments(sync_id)";

// Segment ids one step covers: a write of a few milliseconds, after which
// the store is let go, so a page's write waits at most for one step.
inline constexpr int64_t kSyncIdFillSpan = 500;

// Where a fill-in stands. A new one starts at the lowest segment id.
struct SyncIdFill {
  int64_t after_id = 0;  // segments up to this id were looked at
  int64_t filled = 0;    // sync ids given so far by this fill
  bool done = false;     // every segment has one and the unique index exists
};

// Whether a fill-in has work: the unique index is missing, or a segment
// found through it has no sync id. Reads two index entries at most, so
// start-up asks it on its own path and starts no fill-in when there is
// nothing to fill.
db::Result<bool> segment_sync_ids_wanted(db::Connection& conn);

// One step: every segment of the ids (after_id, after_id + span] whose
// sync id is NULL or empty gets 16 random bytes as 32 lowercase hexadecimal
// characters; one that has one keeps it. The step that passes the largest
// id also makes the unique index idx_segments_sync_id, in the same
// transaction, and answers done. Once the index exists (as in every store
// after its first complete fill), a step gives ids to up to span segments
// found through it and is done when it finds fewer. A failure (the index
// refused because two segments share a non-empty sync id) leaves the rows
// before the step as they were. Not thread-safe on one connection.
db::Result<SyncIdFill> fill_segment_sync_ids_step(db::Connection& conn, SyncIdFill from, int64_t span = kSyncIdFillSpan);

// Steps until done; between two steps the store is let go: the writers of
// this process that began waiting for it during the step go first
// (db::let_waiting_writers_in), then should_go_on is asked (false ends the
// fill where it is, not done).
db::Result<SyncIdFill> fill_segment_sync_ids(db::Connection& conn, const std::function<bool()>& should_go_on = {});

}  // namespace quil::meetings
