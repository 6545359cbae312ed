// Which segments can hold a short text, for the substring search.
//
// A query the trigram index cannot answer (one or two characters, or text
// the index finds nowhere) is matched with LIKE, segment by segment. A text
// in few segments would make that read every segment of the library.
// SegmentTextFilter keeps, per block of 1,024 segment ids
// (meetings/segment_blocks.hpp), a Bloom filter of the characters and the pairs
// of adjacent characters in the block's plain segment texts, compared as
// LIKE compares them (characters as SQLite reads UTF-8, ASCII letters in
// either case). A block whose filter lacks one of the query's characters
// (one-character query) or pairs cannot hold a match and need not be read;
// the filter never rules out a block that holds one, and wrongly keeps
// about 2% of the others.
//
// Encrypted segments are not in it: their stored text is ciphertext, and a
// filter of the decrypted text would tell which characters a protected
// transcript holds. The searches decrypt and match them as before.
//
// Beside the filter it keeps each plain segment's meeting and how many
// plain segments each meeting has (read with the texts, kept in step the
// same way), and the live meetings in the order the substring walk takes
// them, read again only when the file may have changed: a two-character
// search puts the segments that hold its pair in that order in memory, and
// a walk sorts no meetings.
//
// The filter is kept per connection (about 8 bytes a segment) and built by
// reading every plain segment text on its first use there (about 0.6 s per
// million segments), or built on another connection and adopted; before
// each later use only the blocks whose version moved are read again,
// whatever connection or process changed them.
//
// Thread-safety: as the connection's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/segment_blocks.hpp"

namespace quil::search {

class SegmentTextFilter {
 public:
  // The blocks that may hold `text` (non-empty) in a plain segment, in
  // ascending order; nullopt when the file keeps no block versions or more
  // than `most` blocks may hold it (then reading every segment costs about
  // as much as reading those). Reads in the caller's read transaction, when
  // one is open.
  db::Result<std::optional<std::vector<int64_t>>> blocks_that_may_hold(db::Connection& conn, std::string_view text,
                                                                   size_t most);

  // Reads the filter whole now, in a read transaction of its own unless the
  // caller has one open, so that the first short search on the connection
  // does not pay for it; a no-op once built. After an error the filter is
  // read on its first use instead.
  db::Result<void> build(db::Connection& conn);

  // Takes over the filter that another connection to the same file built,
  // so that reading every segment holds another connection than this one
  // (start-up builds it beside the shared one). The next use here brings
  // it up to date by the block versions, as after any change.
  void adopt(SegmentTextFilter&& built);

  // The blocks that may hold a plain segment whose text ends with the two
  // characters `pair` (compared as LIKE compares them), in ascending
  // order; nullopt as blocks_that_may_hold answers it. Exact but for a
  // rare collision of 32-bit keys, which only adds a block: a pair at the
  // end of a text is the one place no trigram of the index starts with it.
  db::Result<std::optional<std::vector<int64_t>>> blocks_ending_with(db::Connection& conn, std::string_view pair,
                                                                 size_t most);

  // The number of plain segments as the filter last read them (after a
  // call above in the same read transaction: as the file holds them now).
  int64_t plain_segments() const;

  // The meetings not in the trash, newest first as the substring walk
  // orders them (a NULL date last, equal dates by id). Each meeting has a
  // slot, which meeting_slots_of_block() gives for the segments the filter read.
  static constexpr uint32_t kNoMeeting = UINT32_MAX;
  static constexpr uint32_t kNotLive = UINT32_MAX;
  struct LiveMeeting {
    std::string id;
    std::optional<std::string> title, date;
    uint32_t slot = kNoMeeting;
  };
  struct LiveMeetings {
    std::vector<LiveMeeting> newest_first;
    std::vector<uint32_t> position_of_slot;  // kNotLive: trashed, gone, or unknown when read
  };

  // The meeting slots of a block's segments by offset in the block, as the
  // filter last read them (call after a use above in the same read
  // transaction): kNoMeeting for an offset that holds no plain segment, and
  // empty when the block holds none. Valid until the filter next reads.
  std::span<const uint32_t> meeting_slots_of_block(int64_t block) const;
  // The number of plain segments of the meeting in `slot`, as last read.
  int64_t segments_of_slot(uint32_t slot) const;

  // The live meetings, read again only when the file may have changed since
  // the last read on this connection. Call in the read transaction of a use
  // above: slots of segments read then are all placed.
  db::Result<const LiveMeetings*> live_meetings(db::Connection& conn);

  // Whether the filter was read whole on this connection (and not dropped
  // after a failure since), so using it costs only the blocks that changed.
  bool built() const { return loaded_; }

  // The filter kept for the connection.
  static SegmentTextFilter& of(db::Connection& conn) { return conn.attachment<SegmentTextFilter>(); }

 private:
  struct Block {
    int64_t version = 0;
    std::vector<uint64_t> bits;  // a power of two of them
    std::vector<uint32_t> endings;  // keys of the texts' last two characters, sorted, distinct
    int64_t rows = 0;               // plain segments in the block
    std::vector<uint32_t> meetings;  // by offset in the block: the segment's meeting slot, or kNoMeeting
  };

  uint32_t slot_of(std::string_view meeting_id);
  // Adds (+1) or takes away (-1) a block's segments from their meetings' counts.
  void count_meetings(const Block& block, int64_t sign);
  void erase_block(int64_t block);

  db::Result<bool> sync(db::Connection& conn);
  db::Result<bool> sync_in_read(db::Connection& conn);
  db::Result<void> load(db::Connection& conn, std::optional<int64_t> only_block);

  std::map<int64_t, Block> blocks_;
  meetings::SegmentBlockVersions versions_;
  bool loaded_ = false;
  meetings::FileChangeWatch watch_;
  // Meeting ids by slot; slots are never reused while the filter lives.
  std::vector<std::string> meeting_ids_;
  std::unordered_map<std::string, uint32_t> slots_;
  std::vector<int64_t> segments_of_slot_;
  std::optional<LiveMeetings> live_;
  meetings::FileChangeWatch live_watch_;
};

}  // namespace quil::search
