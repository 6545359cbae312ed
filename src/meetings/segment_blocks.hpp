// What a per-connection copy of facts about segment texts needs to stay in
// step with the file: segment ids fall in blocks of 1,024, and triggers on
// segments (in whatever connection or process writes) give a block a new
// random version in segments_text_versions whenever a row of it is
// inserted, updated or deleted. A copy notes the version of each block it
// read and reads again only the blocks whose version moved.
//
// Thread-safety: as the connection's.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

inline constexpr int kSegmentBlockBits = 10;
inline constexpr int64_t kSegmentBlockSize = int64_t{1} << kSegmentBlockBits;

inline int64_t segment_block_of(int64_t segment_id) { return segment_id >> kSegmentBlockBits; }

// Block -> version. A block without a row has version 0 (none was ever
// written, or the write that made one was rolled back).
using SegmentBlockVersions = std::unordered_map<int64_t, int64_t>;

// Tells cheaply whether anything may have changed the file since the last
// note: another connection's commit (PRAGMA data_version) or this
// connection's own writes.
class FileChangeWatch {
 public:
  // True when nothing can have changed since note() was last called.
  db::Result<bool> unchanged(db::Connection& conn);
  // Remembers what unchanged() compared, as read by its last call.
  void note() { noted_ = seen_; }
  // Makes the next unchanged() answer false (what was seen may yet be
  // rolled back).
  void forget() { noted_.reset(); }

 private:
  using Mark = std::pair<int64_t, int64_t>;  // data_version, total changes
  std::optional<Mark> noted_, seen_;
};

// Makes `read` (a copy kept beside the connection: its type's attachment,
// with a FileChangeWatch `watch` and a `filled` mark) the connection's own,
// current from the caller's snapshot on: the caller vouches that it was
// read from the file as that snapshot sees it. False, keeping nothing, when
// the file's state cannot be told.
template <class Kept>
bool take_as_current(db::Connection& conn, Kept&& read) {
  Kept& kept = conn.attachment<Kept>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged) return false;
  read.watch = kept.watch;
  read.watch.note();
  read.filled = true;
  kept = std::move(read);
  return true;
}

// Every block's version; nullopt when the file keeps no
// segments_text_versions (an older file), so no copy can be kept in step.
db::Result<std::optional<SegmentBlockVersions>> read_segment_block_versions(db::Connection& conn);

// The blocks whose version in `now` differs from the copy's (`known`),
// with their new versions; blocks the copy holds that `now` lacks come
// back with version 0.
std::vector<std::pair<int64_t, int64_t>> changed_segment_blocks(const SegmentBlockVersions& known,
                                                                const SegmentBlockVersions& now);

}  // namespace quil::meetings
