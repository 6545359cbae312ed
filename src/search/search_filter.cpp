#include "search/search_filter.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "db/db.hpp"
#include "db/protected_text.hpp"

namespace quil::search {

// The block versions the records' triggers keep (meetings/segment_blocks.hpp).
using meetings::changed_segment_blocks;
using meetings::kSegmentBlockSize;
using meetings::read_segment_block_versions;
using meetings::segment_block_of;

namespace {

// A block's filter is built this large, then folded down (each fold ORs
// its two halves, which gives exactly the filter built at half the size)
// to about kBitsPerEntry bits per distinct character or pair, estimated
// from the bits set: no list of the block's keys is kept or sorted.
constexpr int kProbes = 3;
constexpr size_t kBuildBits = size_t{1} << 17;
constexpr size_t kBitsPerEntry = 8;  // with 3 probes, about 3% wrongly kept
constexpr size_t kMinBits = 64;

// The first-byte payload of a multi-byte UTF-8 sequence, as SQLite reads it.
constexpr unsigned char kLeadPayload[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// Hands each character of the text to take as LIKE compares it: decoded
// the way SQLite reads UTF-8 (malformed sequences included), ASCII letters
// lower-cased.
template <class Take>
void each_char(std::string_view text, Take&& take) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at < end) {
    uint32_t c = *at++;
    if (c >= 0xC0) {
      c = kLeadPayload[c - 0xC0];
      while (at < end && (*at & 0xC0) == 0x80) c = (c << 6) + (0x3F & *at++);
      if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
    take(c);
  }
}

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Characters fit in 32 bits, so a single character and a pair never share a key.
uint64_t char_key(uint32_t c) { return mix((uint64_t{1} << 63) | c); }
uint64_t pair_key(uint32_t a, uint32_t b) { return mix((uint64_t{a} << 32) | b); }


// The key of a text's last two characters; nullopt for a shorter text.
std::optional<uint32_t> ending_key_of(std::string_view text) {
  uint32_t last = 0, before = 0;
  size_t count = 0;
  each_char(text, [&](uint32_t c) {
    before = last;
    last = c;
    ++count;
  });
  if (count < 2) return std::nullopt;
  return static_cast<uint32_t>(pair_key(before, last) >> 32);
}

// What a text needs in a block: its one character, or each of its pairs.
std::vector<uint64_t> needed_keys(std::string_view text) {
  std::vector<uint32_t> chars;
  each_char(text, [&](uint32_t c) { chars.push_back(c); });
  std::vector<uint64_t> keys;
  if (chars.size() == 1) keys.push_back(char_key(chars[0]));
  for (size_t i = 1; i < chars.size(); ++i) keys.push_back(pair_key(chars[i - 1], chars[i]));
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

template <class Bit>
void each_probe(uint64_t key, size_t mask, Bit&& bit) {
  const uint64_t step = (key >> 32) | 1;
  for (int i = 0; i < kProbes; ++i) bit(static_cast<size_t>(key + static_cast<uint64_t>(i) * step) & mask);
}

// One block's filter while its texts are read.
class BloomBuilder {
 public:
  // Every character and every pair of adjacent characters of the text.
  void add_text(std::string_view text) {
    bool first = true;
    uint32_t previous = 0;
    each_char(text, [&](uint32_t c) {
      add(char_key(c));
      if (!first) add(pair_key(previous, c));
      previous = c;
      first = false;
    });
  }

  // The filter, folded to its size; the builder is empty again.
  std::vector<uint64_t> take() {
    size_t set = 0;
    for (uint64_t word : words_) set += static_cast<size_t>(std::popcount(word));
    const double m = kBuildBits;
    const double entries = set >= kBuildBits ? m : -m / kProbes * std::log(1.0 - static_cast<double>(set) / m);
    const size_t bits = std::min(kBuildBits, std::bit_ceil(std::max(kMinBits, static_cast<size_t>(entries) * kBitsPerEntry)));
    for (size_t half = words_.size() / 2; half >= bits / 64; half /= 2) {
      for (size_t i = 0; i < half; ++i) words_[i] |= words_[i + half];
    }
    std::vector<uint64_t> out(words_.begin(), words_.begin() + static_cast<ptrdiff_t>(bits / 64));
    std::ranges::fill(words_, 0);
    return out;
  }

 private:
  void add(uint64_t key) {
    each_probe(key, kBuildBits - 1, [&](size_t b) { words_[b / 64] |= uint64_t{1} << (b % 64); });
  }
  std::vector<uint64_t> words_ = std::vector<uint64_t>(kBuildBits / 64, 0);
};

bool may_hold(const std::vector<uint64_t>& words, const std::vector<uint64_t>& keys) {
  if (words.empty()) return false;
  const size_t mask = words.size() * 64 - 1;
  return std::ranges::all_of(keys, [&](uint64_t key) {
    bool all = true;
    each_probe(key, mask, [&](size_t b) { all = all && (words[b / 64] >> (b % 64) & 1) != 0; });
    return all;
  });
}

}  // namespace

db::Result<void> SegmentTextFilter::load(db::Connection& conn, std::optional<int64_t> only_block) {
  std::string sql = "SELECT id, text, meeting_id FROM segments WHERE 1";
  if (only_block) sql += " AND id >= ?1 AND id < ?2";
  if (db::ProtectedText(conn, db::ProtectedColumn::SegmentText).has_nonce_column()) sql += " AND text_nonce IS NULL";
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (only_block) (*stmt)->bind_all(*only_block * kSegmentBlockSize, (*only_block + 1) * kSegmentBlockSize);
  std::optional<int64_t> current;
  BloomBuilder builder;
  std::vector<uint32_t> endings;
  std::vector<uint32_t> meetings;
  int64_t rows = 0;
  // Rows of one meeting come together: its slot is looked up once.
  std::string last_meeting;
  uint32_t last_slot = kNoMeeting;
  auto finish = [&] {
    if (!current) return;
    erase_block(*current);
    Block& block = blocks_[*current];
    auto version = versions_.find(*current);
    block.version = version != versions_.end() ? version->second : 0;
    block.bits = builder.take();
    std::ranges::sort(endings);
    endings.erase(std::unique(endings.begin(), endings.end()), endings.end());
    block.endings = std::move(endings);
    endings.clear();
    block.meetings = std::move(meetings);
    meetings.clear();
    count_meetings(block, 1);
    block.rows = rows;
    rows = 0;
  };
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int64_t block = segment_block_of((*stmt)->column_int(0));
    if (block != current) {  // rows come in id order
      finish();
      current = block;
      meetings.assign(kSegmentBlockSize, kNoMeeting);
    }
    const auto* meeting = reinterpret_cast<const char*>(sqlite3_column_text((*stmt)->raw(), 2));
    const std::string_view meeting_id(meeting != nullptr ? meeting : "",
                                      static_cast<size_t>(sqlite3_column_bytes((*stmt)->raw(), 2)));
    if (meeting == nullptr) {
      meetings[static_cast<size_t>((*stmt)->column_int(0) & (kSegmentBlockSize - 1))] = kNoMeeting;
    } else {
      if (last_slot == kNoMeeting || meeting_id != last_meeting) {
        last_meeting.assign(meeting_id);
        last_slot = slot_of(meeting_id);
      }
      meetings[static_cast<size_t>((*stmt)->column_int(0) & (kSegmentBlockSize - 1))] = last_slot;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text((*stmt)->raw(), 1));
    const std::string_view whole(text != nullptr ? text : "", static_cast<size_t>(sqlite3_column_bytes((*stmt)->raw(), 1)));
    builder.add_text(whole);
    if (auto ending = ending_key_of(whole)) endings.push_back(*ending);
    ++rows;
  }
  finish();
  return {};
}

db::Result<bool> SegmentTextFilter::sync(db::Connection& conn) {
  auto unchanged = watch_.unchanged(conn);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (loaded_ && *unchanged) return true;
  auto versions = read_segment_block_versions(conn);
  if (!versions) return std::unexpected(versions.error());
  if (!*versions) return false;
  if (!loaded_) {
    blocks_.clear();
    std::ranges::fill(segments_of_slot_, 0);
    versions_ = std::move(**versions);
    if (auto done = load(conn, std::nullopt); !done) return std::unexpected(done.error());
    loaded_ = true;
  } else {
    for (const auto& [block, version] : changed_segment_blocks(versions_, **versions)) {
      erase_block(block);
      if (version != 0) {
        versions_[block] = version;
      } else {
        versions_.erase(block);
      }
      if (auto done = load(conn, block); !done) return std::unexpected(done.error());
    }
  }
  watch_.note();
  // What a write transaction of this connection changed may yet be rolled back.
  if (sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE) watch_.forget();
  return true;
}

db::Result<bool> SegmentTextFilter::sync_in_read(db::Connection& conn) {
  std::optional<db::Transaction> read;
  if (!conn.in_transaction()) {
    auto begun = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    read.emplace(std::move(*begun));
  }
  auto synced = sync(conn);
  if (!synced) loaded_ = false;  // read whole again next time
  return synced;
}

void SegmentTextFilter::adopt(SegmentTextFilter&& built) {
  blocks_ = std::move(built.blocks_);
  versions_ = std::move(built.versions_);
  meeting_ids_ = std::move(built.meeting_ids_);
  slots_ = std::move(built.slots_);
  segments_of_slot_ = std::move(built.segments_of_slot_);
  live_ = std::move(built.live_);
  loaded_ = built.loaded_;
  built.loaded_ = false;
  built.live_.reset();
  watch_.forget();  // what it saw was seen by another connection
  live_watch_.forget();
}

db::Result<void> SegmentTextFilter::build(db::Connection& conn) {
  std::optional<db::Transaction> read;
  if (!conn.in_transaction()) {
    auto begun = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    read.emplace(std::move(*begun));
  }
  auto synced = sync_in_read(conn);
  if (!synced) return std::unexpected(synced.error());
  // The meetings' order too, which a short search of rare text needs.
  if (*synced) {
    if (auto live = live_meetings(conn); !live) return std::unexpected(live.error());
  }
  return {};
}

uint32_t SegmentTextFilter::slot_of(std::string_view meeting_id) {
  if (auto found = slots_.find(std::string(meeting_id)); found != slots_.end()) return found->second;
  const auto slot = static_cast<uint32_t>(meeting_ids_.size());
  meeting_ids_.emplace_back(meeting_id);
  slots_.emplace(meeting_ids_.back(), slot);
  segments_of_slot_.push_back(0);
  return slot;
}

void SegmentTextFilter::count_meetings(const Block& block, int64_t sign) {
  for (uint32_t slot : block.meetings) {
    if (slot != kNoMeeting) segments_of_slot_[slot] += sign;
  }
}

void SegmentTextFilter::erase_block(int64_t block) {
  auto found = blocks_.find(block);
  if (found == blocks_.end()) return;
  count_meetings(found->second, -1);
  blocks_.erase(found);
}

int64_t SegmentTextFilter::segments_of_slot(uint32_t slot) const {
  return slot < segments_of_slot_.size() ? segments_of_slot_[slot] : 0;
}

std::span<const uint32_t> SegmentTextFilter::meeting_slots_of_block(int64_t block) const {
  auto found = blocks_.find(block);
  if (found == blocks_.end()) return {};
  return found->second.meetings;
}

db::Result<const SegmentTextFilter::LiveMeetings*> SegmentTextFilter::live_meetings(db::Connection& conn) {
  auto unchanged = live_watch_.unchanged(conn);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (live_ && *unchanged && live_->position_of_slot.size() == meeting_ids_.size()) return &*live_;
  live_.reset();
  auto stmt = conn.prepare_cached(
      "SELECT id, title, date FROM meeting_basics WHERE deleted_at IS NULL ORDER BY date DESC, id");
  if (!stmt) return std::unexpected(stmt.error());
  LiveMeetings live;
  std::vector<std::pair<uint32_t, uint32_t>> placed;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) {
      (*stmt)->reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    LiveMeeting meeting{(*stmt)->column_text(0), (*stmt)->column_opt_text(1), (*stmt)->column_opt_text(2)};
    meeting.slot = slot_of(meeting.id);
    placed.emplace_back(meeting.slot, static_cast<uint32_t>(live.newest_first.size()));
    live.newest_first.push_back(std::move(meeting));
  }
  (*stmt)->reset();
  live.position_of_slot.assign(meeting_ids_.size(), kNotLive);
  for (const auto& [slot, position] : placed) live.position_of_slot[slot] = position;
  live_ = std::move(live);
  live_watch_.note();
  // What a write transaction of this connection changed may yet be rolled back.
  if (sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE) live_watch_.forget();
  return &*live_;
}

db::Result<std::optional<std::vector<int64_t>>> SegmentTextFilter::blocks_that_may_hold(db::Connection& conn,
                                                                                    std::string_view text,
                                                                                    size_t most) {
  // LIKE ends a pattern at a NUL character; such a text is left to it.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::optional<std::vector<int64_t>>();
  auto synced = sync_in_read(conn);
  if (!synced) return std::unexpected(synced.error());
  if (!*synced) return std::optional<std::vector<int64_t>>();
  const std::vector<uint64_t> keys = needed_keys(text);
  std::vector<int64_t> blocks;
  for (const auto& [block, filter] : blocks_) {
    if (!may_hold(filter.bits, keys)) continue;
    if (blocks.size() == most) return std::optional<std::vector<int64_t>>();
    blocks.push_back(block);
  }
  return std::optional<std::vector<int64_t>>(std::move(blocks));
}

db::Result<std::optional<std::vector<int64_t>>> SegmentTextFilter::blocks_ending_with(db::Connection& conn,
                                                                                  std::string_view pair, size_t most) {
  using Blocks = std::optional<std::vector<int64_t>>;
  if (pair.find('\0') != std::string_view::npos) return Blocks();
  const std::optional<uint32_t> key = ending_key_of(pair);
  if (!key) return Blocks();
  auto synced = sync_in_read(conn);
  if (!synced) return std::unexpected(synced.error());
  if (!*synced) return Blocks();
  std::vector<int64_t> blocks;
  for (const auto& [block, filter] : blocks_) {
    if (!std::ranges::binary_search(filter.endings, *key)) continue;
    if (blocks.size() == most) return Blocks();
    blocks.push_back(block);
  }
  return Blocks(std::move(blocks));
}

int64_t SegmentTextFilter::plain_segments() const {
  int64_t rows = 0;
  for (const auto& [block, filter] : blocks_) rows += filter.rows;
  return rows;
}

}  // namespace quil::search
