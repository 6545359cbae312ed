#include "search/search_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/db.hpp"
#include "meetings/segment_blocks.hpp"
#include "search/fts_doclist.hpp"
#include "search/fts_snippet.hpp"
#include "util/utf8.hpp"

namespace quil::search {

// The block versions the records' triggers keep (meetings/segment_blocks.hpp).
using meetings::changed_segment_blocks;
using meetings::FileChangeWatch;
using meetings::kSegmentBlockSize;
using meetings::read_segment_block_versions;
using meetings::segment_block_of;
using meetings::SegmentBlockVersions;

namespace {

// A block of segment ids (meetings/segment_blocks.hpp) is what a change makes the
// copy read again.
constexpr int64_t kBlockSize = kSegmentBlockSize;
constexpr uint32_t kNotIndexed = UINT32_MAX;
// A length is kept in a byte, which a ranking pass reads for every match
// (a quarter of the memory to bring in than four bytes would be). A
// length this long or longer is not kept: the pass asks the index for it,
// as for a row the copy lacks.
constexpr uint8_t kNotKept = UINT8_MAX;
constexpr int64_t kNoBlock = INT64_MIN;

constexpr std::string_view kAllLengthsSql = "SELECT id, sz FROM segments_fts_docsize";
constexpr std::string_view kBlockLengthsSql = "SELECT id, sz FROM segments_fts_docsize WHERE id >= ?1 AND id < ?2";
constexpr std::string_view kNextIndexedIdSql = "SELECT id FROM segments_fts_docsize WHERE id >= ?1 ORDER BY id LIMIT 1";
// segments_text_lengths keeps each block's lengths as a copy holds them (one
// byte a segment) with the block version they were read at: a copy takes
// a block from there while its version is still the block's version.
constexpr std::string_view kLengthsTable = "segments_text_lengths";
constexpr std::string_view kStoredLengthsSql = "SELECT block, version, rows, tokens, lengths FROM segments_text_lengths";
constexpr std::string_view kStoredVersionsSql = "SELECT block, version FROM segments_text_lengths";
constexpr std::string_view kStoredTotalsSql = "SELECT coalesce(sum(rows), 0), coalesce(sum(tokens), 0) FROM segments_text_lengths";
constexpr std::string_view kStoreLengthsSql =
    "INSERT OR REPLACE INTO segments_text_lengths (block, version, rows, tokens, lengths) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kForgetStoredBlockSql = "DELETE FROM segments_text_lengths WHERE block = ?1";
// When more blocks than this (a share of all, in eighths) are missing from
// the table or stale there, one read of every length beats a read per block.
constexpr size_t kMostBlockReadsInEighths = 2;
// quil_rank_collect keeps every match and answers true for those that are
// among the best so far, so only those rows come out (with the extra value).
constexpr std::string_view kCollectHead = "SELECT rowid";
constexpr std::string_view kCollectTail =
    " FROM segments_fts WHERE segments_fts MATCH ?1 AND quil_rank_collect(segments_fts)";
constexpr const char* kCollectFunction = "quil_rank_collect";
// quil_rank_sweep, on a query's first row, ranks every match of a query
// that is one phrase in a single call (see sweep_rank).
constexpr std::string_view kSweepSql =
    "SELECT quil_rank_sweep(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 LIMIT 1";
constexpr const char* kSweepFunction = "quil_rank_sweep";
// quil_rank_row adds the current row to the running pass; one row at a
// time, for the rows a best-first pass looks up.
constexpr std::string_view kRowHead = "SELECT quil_rank_row(segments_fts)";
constexpr std::string_view kRowTail = " FROM segments_fts WHERE segments_fts MATCH ?1 AND rowid = ?2";
constexpr const char* kRowFunction = "quil_rank_row";
constexpr std::string_view kRowsAnySql =
    "SELECT quil_rank_rows_any(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 LIMIT 1";
constexpr const char* kRowsAnyFunction = "quil_rank_rows_any";
// quil_rank_wanted answers true for the rows of a set the caller gives:
// one pass over a query's matches computes the extra value of those alone.
constexpr std::string_view kWantedHead = "SELECT rowid, ";
constexpr std::string_view kWantedTail =
    " FROM segments_fts WHERE segments_fts MATCH ?1 AND quil_rank_wanted(segments_fts)";
constexpr const char* kWantedFunction = "quil_rank_wanted";
// A look-up of one row ("MATCH ... AND rowid = ?") opens every token's
// postings in every piece of the index and seeks in each: a tenth of a
// millisecond or more for common tokens in an index of one piece, several
// times that in one of ten, where a row of a pass over every match costs
// well under a microsecond. With at most this many matches for each row
// wanted, per piece of the index (counted up to kMostCountedPieces), one
// pass over them all costs less than a look-up of each.
constexpr size_t kMatchesPerLookupPerPiece = 75;
// Larger values asked for (RankOptions::matches_per_lookup) count as this.
constexpr size_t kMostMatchesPerLookup = size_t{1} << 30;
constexpr size_t kMostCountedPieces = 32;
constexpr std::string_view kNextPieceSql = "SELECT segid FROM segments_fts_idx WHERE segid > ?1 ORDER BY segid LIMIT 1";

// A best-first pass gives up and walks the whole phrase once this many of
// the rows it looked up held fewer instances of the phrase than of its first
// token (each costs an indexed look-up): that token is then common outside
// the phrase.
constexpr size_t kMostBoundMisses = 32;
// Two weights closer than this (relative) but not equal might rank in
// either order once bm25() scales them by the document count.
constexpr double kCloseWeights = 1e-9;

// A phrase whose rarest trigram is in at most this many rows is ranked whole
// from the index's records even when only the best matches are asked for:
// that costs well under a millisecond, and the ranking then holds every
// match with bm25()'s own ranks, for any later ask.
constexpr size_t kMostRowsRankedWhole = 2048;
// A best-first pass over the records checks this many rows, the best by
// their bound (at least a few times the number kept), against the whole
// phrase, and once more this many times as many when too few of them hold
// the phrase as often as its rarest trigram and that many are not most of
// the trigram's rows; after that it ranks the phrase whole.
constexpr size_t kFirstCandidates = 256;
constexpr size_t kMoreCandidates = 16;
constexpr int kCandidateRounds = 2;

// bm25() of FTS5 with its fixed parameters and every column weighted 1.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// The weight of one phrase in one row, written as FTS5 writes it so the
// result is the same double.
double phrase_weight(double freq, double length, double avgdl) {
  return (freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * length / avgdl));
}

double inverse_document_frequency(int64_t rows, int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// A docsize entry holds one varint per indexed column (SQLite's encoding);
// segments_fts has one column. nullopt for anything else.
std::optional<uint32_t> decode_length(const db::Statement& row, int column) {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(row.raw(), column));
  const int size = sqlite3_column_bytes(row.raw(), column);
  uint64_t value = 0;
  for (int i = 0; i < size && i < 9; ++i) {
    const bool last = i == 8 || (bytes[i] & 0x80) == 0;
    value = i == 8 ? (value << 8) | bytes[i] : (value << 7) | (bytes[i] & 0x7F);
    if (last) return i + 1 == size && value < kNotIndexed ? std::optional<uint32_t>(value) : std::nullopt;
  }
  return std::nullopt;
}

int64_t block_of(int64_t segment_id) { return segment_block_of(segment_id); }

enum class Synced { NoVersions, Updated, Reloaded };

// The token count of every row of segments_fts, as its docsize table has it.
class DocLengths {
 public:
  // Brings the copy up to date with what the connection sees: Reloaded when
  // it was read whole, NoVersions when the file keeps no
  // segments_text_versions (the copy is then not used).
  db::Result<Synced> sync(db::Connection& conn);
  // Reads everything again from the index itself.
  db::Result<void> reload(db::Connection& conn);
  // kNotIndexed when the copy holds no length for the id, or not one that
  // fits its byte.
  uint32_t length(int64_t segment_id);
  // Whether the index's own row and token totals still differ from the
  // copy's by what they did when the copy was last read whole (normally by
  // nothing). fresh: the copy was read whole in the same snapshot as these
  // totals, which may then set that difference.
  bool in_step_with(int64_t index_rows, int64_t index_tokens, bool fresh);
  // Makes the next sync look at the versions whatever the connection says
  // (what it saw may be rolled back).
  void distrust() { watch_.forget(); }
  // Takes over the copy another connection to the same file read; the next
  // sync here brings it up to date by the block versions.
  void adopt(DocLengths&& other);

 private:
  struct Block {
    int64_t version = 0;  // 0: read before the block had a version row
    int64_t rows = 0;
    int64_t tokens = 0;
    std::array<uint8_t, kBlockSize> lengths;
  };
  struct Offsets {
    int64_t rows, tokens;
  };

  db::Result<void> load_block(db::Connection& conn, int64_t block, int64_t version);
  Block& fresh_block(int64_t block, int64_t version);
  void drop(int64_t block);
  void set(Block& block, int64_t segment_id, uint32_t length);

  // use_table: blocks whose stored lengths are of their current version
  // come from segments_text_lengths, the others from the index.
  db::Result<void> reload(db::Connection& conn, const SegmentBlockVersions& versions, bool use_table);
  // The blocks segments_text_lengths holds at their current version, put in
  // the copy; the other blocks the index may hold are returned.
  db::Result<std::vector<int64_t>> take_stored(db::Connection& conn, const SegmentBlockVersions& versions);

  std::unordered_map<int64_t, Block> blocks_;
  SegmentBlockVersions versions_;  // of the blocks as read
  int64_t rows_ = 0, tokens_ = 0;
  bool loaded_ = false;
  FileChangeWatch watch_;
  std::optional<Offsets> index_offsets_;  // index totals minus ours, as last met
  int64_t last_block_ = kNoBlock;  // the block length() looked at last
  Block* last_ = nullptr;
  // Some blocks came from segments_text_lengths: a change to the index
  // behind the triggers' back would not show in their versions, so the
  // index's totals must then match the copy's exactly.
  bool from_table_ = false;
};

// Runs stmt to the end, handing each row to read.
template <class Read>
db::Result<void> each_row(db::Statement& stmt, Read&& read) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    read(stmt);
  }
}

DocLengths::Block& DocLengths::fresh_block(int64_t block, int64_t version) {
  drop(block);
  Block& fresh = blocks_[block];
  fresh.version = version;
  if (version != 0) versions_[block] = version;
  fresh.lengths.fill(kNotKept);
  return fresh;
}

void DocLengths::drop(int64_t block) {
  auto found = blocks_.find(block);
  if (found == blocks_.end()) return;
  rows_ -= found->second.rows;
  tokens_ -= found->second.tokens;
  blocks_.erase(found);
  versions_.erase(block);
  last_block_ = kNoBlock;
  last_ = nullptr;
}

void DocLengths::set(Block& block, int64_t segment_id, uint32_t length) {
  block.lengths[segment_id & (kBlockSize - 1)] = static_cast<uint8_t>(std::min<uint32_t>(length, kNotKept));
  ++block.rows;
  block.tokens += length;
  ++rows_;
  tokens_ += length;
}

db::Result<void> DocLengths::load_block(db::Connection& conn, int64_t block, int64_t version) {
  Block& fresh = fresh_block(block, version);
  auto stmt = conn.prepare_cached(kBlockLengthsSql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(block * kBlockSize, (block + 1) * kBlockSize);
  return each_row(**stmt, [&](db::Statement& row) {
    if (auto length = decode_length(row, 1)) set(fresh, row.column_int(0), *length);
  });
}

db::Result<void> DocLengths::reload(db::Connection& conn) {
  auto versions = read_segment_block_versions(conn);
  if (!versions) return std::unexpected(versions.error());
  return reload(conn, versions->value_or(SegmentBlockVersions{}), false);
}

db::Result<std::vector<int64_t>> DocLengths::take_stored(db::Connection& conn, const SegmentBlockVersions& versions) {
  // Every block the index may hold -> taken from the table: a block
  // written since the table was kept has a version row; one the table
  // lacks without a version row (kept only in part) shows in the totals.
  std::vector<int64_t> left;
  std::unordered_map<int64_t, bool> taken;
  for (const auto& [block, version] : versions) taken.emplace(block, false);
  if (db::sqlite_table_exists(conn, kLengthsTable)) {
    auto stmt = conn.prepare_cached(kStoredLengthsSql);
    if (!stmt) return std::unexpected(stmt.error());
    auto done = each_row(**stmt, [&](db::Statement& stored) {
      const int64_t block = stored.column_int(0);
      auto current = versions.find(block);
      const int64_t version = current != versions.end() ? current->second : 0;
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stored.raw(), 4));
      if (stored.column_int(1) != version || sqlite3_column_bytes(stored.raw(), 4) != kBlockSize) return;
      if (auto found = taken.find(block); found != taken.end() && found->second) return;
      Block& fresh = fresh_block(block, version);
      std::copy(bytes, bytes + kBlockSize, fresh.lengths.begin());
      fresh.rows = stored.column_int(2);
      fresh.tokens = stored.column_int(3);
      rows_ += fresh.rows;
      tokens_ += fresh.tokens;
      taken[block] = true;
      from_table_ = true;
    });
    if (!done) return std::unexpected(done.error());
  }
  for (const auto& [block, was_taken] : taken) {
    if (!was_taken) left.push_back(block);
  }
  std::sort(left.begin(), left.end());
  return left;
}

db::Result<void> DocLengths::reload(db::Connection& conn, const SegmentBlockVersions& versions, bool use_table) {
  blocks_.clear();
  versions_.clear();
  rows_ = tokens_ = 0;
  last_block_ = kNoBlock;
  last_ = nullptr;
  loaded_ = false;
  from_table_ = false;
  index_offsets_.reset();
  if (use_table) {
    auto left = take_stored(conn, versions);
    if (!left) return std::unexpected(left.error());
    if (from_table_ && left->size() * 8 <= kMostBlockReadsInEighths * (blocks_.size() + left->size())) {
      for (int64_t block : *left) {
        auto current = versions.find(block);
        if (auto done = load_block(conn, block, current != versions.end() ? current->second : 0); !done) return done;
      }
      loaded_ = true;
      return {};
    }
    blocks_.clear();  // too few stored: read them all below
    versions_.clear();
    rows_ = tokens_ = 0;
    from_table_ = false;
  }
  for (const auto& [block, version] : versions) fresh_block(block, version);
  auto stmt = conn.prepare(kAllLengthsSql);
  if (!stmt) return std::unexpected(stmt.error());
  int64_t current = kNoBlock;
  Block* block = nullptr;
  auto done = each_row(*stmt, [&](db::Statement& row) {
    const int64_t id = row.column_int(0);
    auto length = decode_length(row, 1);
    if (!length) return;
    if (block_of(id) != current) {  // rows come in id order
      current = block_of(id);
      auto found = blocks_.find(current);
      block = found != blocks_.end() ? &found->second : &fresh_block(current, 0);
    }
    set(*block, id, *length);
  });
  if (!done) return done;
  loaded_ = true;
  return {};
}

db::Result<Synced> DocLengths::sync(db::Connection& conn) {
  auto unchanged = watch_.unchanged(conn);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (loaded_ && *unchanged) return Synced::Updated;
  auto versions = read_segment_block_versions(conn);
  if (!versions) return std::unexpected(versions.error());
  if (!*versions) return Synced::NoVersions;

  Synced outcome = Synced::Updated;
  if (!loaded_) {
    if (auto done = reload(conn, **versions, true); !done) return std::unexpected(done.error());
    outcome = Synced::Reloaded;
  } else {
    for (const auto& [block, version] : changed_segment_blocks(versions_, **versions)) {
      if (auto done = load_block(conn, block, version); !done) return std::unexpected(done.error());
    }
  }
  watch_.note();
  return outcome;
}

void DocLengths::adopt(DocLengths&& other) {
  blocks_ = std::move(other.blocks_);
  versions_ = std::move(other.versions_);
  from_table_ = other.from_table_;
  rows_ = other.rows_;
  tokens_ = other.tokens_;
  loaded_ = other.loaded_;
  index_offsets_ = other.index_offsets_;
  last_block_ = kNoBlock;
  last_ = nullptr;
  watch_.forget();  // what it saw was seen by another connection
  other.blocks_.clear();
  other.versions_.clear();
  other.rows_ = other.tokens_ = 0;
  other.loaded_ = false;
  other.index_offsets_.reset();
  other.last_block_ = kNoBlock;
  other.last_ = nullptr;
  other.watch_.forget();
}

uint32_t DocLengths::length(int64_t segment_id) {
  const int64_t block = block_of(segment_id);
  if (block != last_block_) {
    auto found = blocks_.find(block);
    last_ = found != blocks_.end() ? &found->second : nullptr;
    last_block_ = block;
  }
  const uint8_t kept = last_ != nullptr ? last_->lengths[segment_id & (kBlockSize - 1)] : kNotKept;
  return kept != kNotKept ? kept : kNotIndexed;
}

bool DocLengths::in_step_with(int64_t index_rows, int64_t index_tokens, bool fresh) {
  const Offsets now{index_rows - rows_, index_tokens - tokens_};
  if (!index_offsets_ && fresh) {
    if (from_table_ && (now.rows != 0 || now.tokens != 0)) return false;
    index_offsets_ = now;
  }
  return index_offsets_ && index_offsets_->rows == now.rows && index_offsets_->tokens == now.tokens;
}

struct Better {
  bool operator()(const RankedMatch& a, const RankedMatch& b) const {
    return a.rank < b.rank || (a.rank == b.rank && a.segment_id < b.segment_id);
  }
};

// What quil_rank_collect gathers over one query's matches. While the pass
// runs, a match's rank is its final rank, or for a single phrase the
// negated phrase weight, which orders the same way.
struct RankPass {
  DocLengths* lengths = nullptr;
  size_t keep = 0;
  bool started = false;
  int64_t index_rows = 0, index_tokens = 0;
  double avgdl = 0;
  std::vector<double> idf;   // per phrase; empty for one phrase until the pass ends
  std::vector<double> freq;  // per phrase, for the current row
  std::vector<RankedMatch>* matches = nullptr;
  size_t tokens = 0;  // of every phrase of the query
  // The best `keep` matches so far, worst on top.
  std::priority_queue<RankedMatch, std::vector<RankedMatch>, Better> best;

  // Whether the newest match is among the best `keep` so far.
  bool enters_best() { return offer(matches->back()); }
  // Whether `match` is among the best `keep` so far.
  bool offer(const RankedMatch& match) {
    if (best.size() < keep) {
      best.push(match);
      return true;
    }
    if (keep == 0 || !Better()(match, best.top())) return false;
    best.pop();
    best.push(match);
    return true;
  }
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<int64_t*>(count);
  return SQLITE_OK;
}

// Reads what every row's rank needs, as bm25() does on its first row. With
// a single phrase its inverse document frequency waits for the end of the
// pass: the phrase's document count is then the number of matches, with no
// pass of its own.
int start_pass(RankPass& pass, const Fts5ExtensionApi* api, Fts5Context* fts) {
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  pass.index_rows = rows;
  pass.index_tokens = tokens;
  pass.avgdl = static_cast<double>(pass.index_tokens) / static_cast<double>(pass.index_rows);
  pass.freq.assign(static_cast<size_t>(std::max(phrases, 0)), 0.0);
  pass.tokens = 0;
  for (int i = 0; i < phrases; ++i) pass.tokens += static_cast<size_t>(std::max(api->xPhraseSize(fts, i), 0));
  if (phrases > 1) {
    for (int i = 0; i < phrases; ++i) {
      int64_t hits = 0;
      if ((rc = api->xQueryPhrase(fts, i, &hits, count_row)) != SQLITE_OK) return rc;
      pass.idf.push_back(inverse_document_frequency(pass.index_rows, hits));
    }
  }
  pass.started = true;
  return SQLITE_OK;
}

// The number of instances of each phrase in the current row. With one
// phrase, its positions are counted as they are read: xInstCount would
// first build the row's table of instances, which costs a pass over the
// commonest words a tenth more.
int count_instances(RankPass& pass, const Fts5ExtensionApi* api, Fts5Context* fts) {
  if (pass.freq.size() == 1) {
    Fts5PhraseIter at;
    int column = 0, offset = 0, instances = 0;
    if (const int rc = api->xPhraseFirst(fts, 0, &at, &column, &offset); rc != SQLITE_OK) return rc;
    for (; column >= 0; api->xPhraseNext(fts, &at, &column, &offset)) ++instances;
    pass.freq[0] = instances;
    return SQLITE_OK;
  }
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  if (rc != SQLITE_OK) return rc;
  std::fill(pass.freq.begin(), pass.freq.end(), 0.0);
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if ((rc = api->xInst(fts, i, &phrase, &column, &offset)) != SQLITE_OK) return rc;
    if (phrase >= 0 && static_cast<size_t>(phrase) < pass.freq.size()) pass.freq[static_cast<size_t>(phrase)] += 1.0;
  }
  return SQLITE_OK;
}

int add_match(RankPass& pass, const Fts5ExtensionApi* api, Fts5Context* fts) {
  int rc = count_instances(pass, api, fts);
  if (rc != SQLITE_OK) return rc;
  const int64_t id = api->xRowid(fts);
  double length = 0;
  if (uint32_t known = pass.lengths->length(id); known != kNotIndexed) {
    length = known;
  } else {
    int tokens = 0;  // not in the copy: ask the index, as bm25() does
    if ((rc = api->xColumnSize(fts, -1, &tokens)) != SQLITE_OK) return rc;
    length = tokens;
  }
  if (pass.idf.empty()) {
    pass.matches->push_back({pass.freq.empty() ? 0.0 : -phrase_weight(pass.freq[0], length, pass.avgdl), id});
    return SQLITE_OK;
  }
  double score = 0.0;
  for (size_t i = 0; i < pass.idf.size(); ++i) score += pass.idf[i] * phrase_weight(pass.freq[i], length, pass.avgdl);
  pass.matches->push_back({-1.0 * score, id});
  return SQLITE_OK;
}

// One finished ranking, for a query asked again.
struct CachedRanking {
  std::string match, extra;
  size_t keep = 0;
  bool best_first = false;  // made by a best-first pass
  bool partial = false;
  std::vector<RankedMatch> matches;  // final ranks, in no set order
  std::unordered_map<int64_t, std::string> extras;
  std::optional<double> worst_kept;
};

// The rankings of the latest queries, kept while nothing changes the file:
// paging through hits, searching again after opening a meeting, or an
// assistant asking the same words twice costs a copy, not a pass. Any
// change to the file, by any connection, drops them all. Bounded in
// queries and in matches held (16 bytes each).
class RankingCache {
 public:
  static constexpr size_t kMostRankings = 32;
  static constexpr size_t kMostMatches = 2'000'000;

  // Forgets everything unless the file is as the rankings saw it.
  db::Result<void> check(db::Connection& conn) {
    auto unchanged = watch_.unchanged(conn);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (!*unchanged) clear();
    return {};
  }

  const CachedRanking* find(std::string_view match, const RankOptions& options) {
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
      // A ranking of every match serves a best-first ask too; one made by a
      // best-first pass (ranks that only order) serves no other.
      if (at->match == match && at->extra == options.extra && at->keep == options.keep &&
          (options.best_first || !at->best_first)) {
        entries_.splice(entries_.begin(), entries_, at);
        return &entries_.front();
      }
    }
    return nullptr;
  }

  // Keeps a ranking made in the snapshot check() last looked at.
  void add(CachedRanking ranking) {
    if (ranking.matches.size() > kMostMatches) return;
    held_ += ranking.matches.size();
    entries_.push_front(std::move(ranking));
    while (entries_.size() > kMostRankings || held_ > kMostMatches) {
      held_ -= entries_.back().matches.size();
      entries_.pop_back();
    }
    watch_.note();
  }

  void clear() {
    entries_.clear();
    held_ = 0;
    watch_.forget();
  }

 private:
  std::list<CachedRanking> entries_;  // the latest used first
  size_t held_ = 0;
  FileChangeWatch watch_;
};

// The copy of one connection, alive as long as the connection: SQLite
// destroys it with the function it is registered with.
struct Ranker {
  sqlite3* db = nullptr;
  DocLengths lengths;
  RankPass* pass = nullptr;  // the pass running now
  std::vector<int64_t>* any_rows = nullptr;  // where quil_rank_rows_any puts rows, while it runs
  const std::unordered_set<int64_t>* wanted = nullptr;  // what quil_rank_wanted keeps, while it runs
  // Kept between rankings: a fresh block of memory for every ranking of
  // many matches costs more in page faults than the ranking itself.
  std::shared_ptr<std::vector<RankedMatch>> matches = std::make_shared<std::vector<RankedMatch>>();
  // The bounds of a best-first pass, kept for the same reason.
  std::vector<RankedMatch> bounds;
  RankingCache cache;

  // The storage for the next ranking's matches.
  std::shared_ptr<std::vector<RankedMatch>> take_matches() {
    if (matches.use_count() > 1) matches = std::make_shared<std::vector<RankedMatch>>();  // still lent out
    matches->clear();
    return matches;
  }
};

// quil_rank_collect(segments_fts): adds the current row to the running pass.
void collect_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  RankPass* pass = static_cast<Ranker*>(api->xUserData(fts))->pass;
  if (pass == nullptr) {
    sqlite3_result_error(ctx, "quil_rank_collect: no ranking pass", -1);
    return;
  }
  int rc = pass->started ? SQLITE_OK : start_pass(*pass, api, fts);
  if (rc == SQLITE_OK) rc = add_match(*pass, api, fts);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, pass->enters_best() ? 1 : 0);
}

// One match of the swept phrase, in the sub-query's own context.
int sweep_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
  auto& pass = *static_cast<RankPass*>(data);
  const int rc = add_match(pass, api, fts);
  if (rc == SQLITE_OK) pass.enters_best();
  return rc;
}

// quil_rank_sweep(segments_fts), on the first row of a query: when the
// query is a single phrase, its matches are exactly the phrase's, and
// FTS5's xQueryPhrase hands every one of them to the pass without a row of
// SQL each (the per-row function call is most of a ranking's cost). Answers
// 1 then; 0 for a query of several phrases, left to quil_rank_collect.
void sweep_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  RankPass* pass = static_cast<Ranker*>(api->xUserData(fts))->pass;
  if (pass == nullptr) {
    sqlite3_result_error(ctx, "quil_rank_sweep: no ranking pass", -1);
    return;
  }
  if (api->xPhraseCount(fts) != 1) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  int rc = start_pass(*pass, api, fts);
  if (rc == SQLITE_OK) rc = api->xQueryPhrase(fts, 0, pass, sweep_row);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

// quil_rank_rows_any(segments_fts), on the first row of an OR of phrases:
// every row holding any of the phrases, appended to the ranker's rows.
int add_any_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* rows) {
  static_cast<std::vector<int64_t>*>(rows)->push_back(api->xRowid(fts));
  return SQLITE_OK;
}

// quil_rank_row(segments_fts): adds the current row to the running pass,
// as quil_rank_collect does, and answers 1.
void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  RankPass* pass = static_cast<Ranker*>(api->xUserData(fts))->pass;
  if (pass == nullptr || !pass->started) {
    sqlite3_result_error(ctx, "quil_rank_row: no ranking pass", -1);
    return;
  }
  if (const int rc = add_match(*pass, api, fts); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, 1);
}

// The ranks of a single-phrase pass, once its document count is known:
// bm25's sum over one phrase, of the weight that was kept negated. Returns
// the final rank of the worst of the best kept, if any were.
std::optional<double> finish_pass(RankPass& pass) {
  std::optional<double> worst_kept;
  if (!pass.best.empty()) worst_kept = pass.best.top().rank;
  if (!pass.idf.empty()) return worst_kept;
  const double idf = inverse_document_frequency(pass.index_rows, static_cast<int64_t>(pass.matches->size()));
  auto final_rank = [idf](double kept) { return -1.0 * (0.0 + idf * -kept); };
  for (RankedMatch& match : *pass.matches) match.rank = final_rank(match.rank);
  if (worst_kept) worst_kept = final_rank(*worst_kept);
  return worst_kept;
}

void rows_of_any(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  std::vector<int64_t>* rows = static_cast<Ranker*>(api->xUserData(fts))->any_rows;
  if (rows == nullptr) {
    sqlite3_result_error(ctx, "quil_rank_rows_any: nowhere to put rows", -1);
    return;
  }
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; i < phrases; ++i) {
    if (const int rc = api->xQueryPhrase(fts, i, rows, add_any_row); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  sqlite3_result_int(ctx, 1);
}

// quil_rank_wanted(segments_fts): whether the current row is one of the
// rows the running pass wants.
void wanted_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  const std::unordered_set<int64_t>* wanted = static_cast<Ranker*>(api->xUserData(fts))->wanted;
  if (wanted == nullptr) {
    sqlite3_result_error(ctx, "quil_rank_wanted: no rows wanted", -1);
    return;
  }
  sqlite3_result_int(ctx, wanted->contains(api->xRowid(fts)) ? 1 : 0);
}

std::mutex g_rankers_mutex;
std::unordered_map<sqlite3*, Ranker*> g_rankers;

void destroy_ranker(void* data) {
  auto* ranker = static_cast<Ranker*>(data);
  {
    std::lock_guard lock(g_rankers_mutex);
    g_rankers.erase(ranker->db);
  }
  delete ranker;
}

// The connection's ranker, registering quil_rank_collect on first use.
db::Result<Ranker*> ranker_of(db::Connection& conn) {
  {
    std::lock_guard lock(g_rankers_mutex);
    if (auto found = g_rankers.find(conn.raw()); found != g_rankers.end()) return found->second;
  }
  auto api = fts5_api_of(conn);
  if (!api) return std::unexpected(api.error());
  auto ranker = std::make_unique<Ranker>();
  ranker->db = conn.raw();
  {
    std::lock_guard lock(g_rankers_mutex);
    g_rankers[conn.raw()] = ranker.get();
  }
  int rc = (*api)->xCreateFunction(*api, kCollectFunction, ranker.get(), &collect_rank, &destroy_ranker);
  // The ranker is destroyed with quil_rank_collect, when the connection closes.
  if (rc == SQLITE_OK) rc = (*api)->xCreateFunction(*api, kSweepFunction, ranker.get(), &sweep_rank, nullptr);
  if (rc == SQLITE_OK) rc = (*api)->xCreateFunction(*api, kRowFunction, ranker.get(), &rank_row, nullptr);
  if (rc == SQLITE_OK) rc = (*api)->xCreateFunction(*api, kRowsAnyFunction, ranker.get(), &rows_of_any, nullptr);
  if (rc == SQLITE_OK) rc = (*api)->xCreateFunction(*api, kWantedFunction, ranker.get(), &wanted_row, nullptr);
  if (rc != SQLITE_OK) {
    std::lock_guard lock(g_rankers_mutex);
    g_rankers.erase(conn.raw());
    return std::unexpected(conn.last_error(rc));
  }
  return ranker.release();  // SQLite owns it now
}

struct PassResult {
  std::shared_ptr<std::vector<RankedMatch>> matches;
  RankPass pass;
  std::unordered_map<int64_t, std::string> extras;
};

enum class Swept { All, NoMatch, NotOnePhrase };

// The text of the phrase when the query is nothing but one phrase: a
// bareword or a "string", with no operator, column filter, prefix or
// initial-token mark; valid UTF-8.
std::optional<std::string> lone_phrase(std::string_view match) {
  std::string phrase;
  if (match.size() >= 2 && match.front() == '"' && match.back() == '"') {
    for (size_t i = 1; i + 1 < match.size(); ++i) {
      if (match[i] == '"') {
        if (i + 2 >= match.size() || match[i + 1] != '"') return std::nullopt;
        ++i;
      }
      phrase += match[i];
    }
  } else {
    auto bare = [](unsigned char c) { return (c & 0x80) != 0 || std::isalnum(c) != 0 || c == '_' || c == 0x1A; };
    if (!std::all_of(match.begin(), match.end(), bare)) return std::nullopt;
    if (match == "AND" || match == "OR" || match == "NOT" || match == "NEAR") return std::nullopt;
    phrase = match;
  }
  if (!util::is_valid_utf8(phrase)) return std::nullopt;
  return phrase;
}

db::Result<std::optional<std::pair<int64_t, int64_t>>> index_totals(db::Connection& conn);

// The length of a row the copy holds none for, as bm25() reads it.
db::Result<uint32_t> indexed_length(db::Connection& conn, int64_t segment_id) {
  auto stmt = conn.prepare_cached("SELECT sz FROM segments_fts_docsize WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, segment_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  const std::optional<uint32_t> length = *row ? decode_length(**stmt, 0) : std::nullopt;
  (*stmt)->reset();
  return length.value_or(0);
}

// A row's length: the copy's, or where it holds none, the index's.
db::Result<uint32_t> row_length(db::Connection& conn, DocLengths& lengths, int64_t segment_id) {
  const uint32_t kept = lengths.length(segment_id);
  return kept != kNotIndexed ? db::Result<uint32_t>(kept) : indexed_length(conn, segment_id);
}

// The text FTS5 reads for a row's snippet(): the content table's.
constexpr std::string_view kRowTextSql = "SELECT text FROM segments WHERE id = ?1";

// The excerpts of the pass's best rows (RankOptions::excerpt), made in
// memory from where the phrase starts in each (starts_of) and the row's
// text, as snippet() makes them. A row whose text or starts do not agree
// with the index (changed behind the triggers' back) gets none here: its
// caller asks the index for it.
db::Result<void> excerpts_in_memory(db::Connection& conn, const RankOptions::Excerpt& excerpt, int phrase_tokens,
                                    std::span<const int64_t> ids,
                                    const std::unordered_map<int64_t, std::vector<uint32_t>>& starts_of,
                                    std::unordered_map<int64_t, std::string>& extras) {
  auto stmt = conn.prepare_cached(kRowTextSql);
  if (!stmt) return std::unexpected(stmt.error());
  const std::array<int, 1> tokens{phrase_tokens};
  std::vector<PhraseInstance> instances;
  for (const int64_t id : ids) {
    const auto starts = starts_of.find(id);
    if (starts == starts_of.end()) continue;
    (*stmt)->reset();
    (*stmt)->bind(1, id);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || (*stmt)->column_type(0) != SQLITE_TEXT) continue;
    instances.clear();
    for (uint32_t start : starts->second) instances.push_back({0, static_cast<int>(start)});
    auto made = trigram_snippet(conn, (*stmt)->column_view(0), instances, tokens, excerpt.open, excerpt.close,
                                excerpt.ellipsis, excerpt.tokens);
    if (made) {
      extras[id] = std::move(*made);
    } else if (made.error().kind != db::DbError::Kind::InvalidArgument) {
      (*stmt)->reset();
      return std::unexpected(made.error());
    }
  }
  (*stmt)->reset();
  return {};
}

// What a best-first pass over the records read: of the rarest trigram's
// rows best by their bound (see the header), those holding the phrase,
// each with its exact rank (the negated weight) and, for excerpts, where
// the phrase starts; and the best bound of the rows left out (none when
// every row was read).
struct ChosenRows {
  size_t first_rows = 0;  // of the rarest trigram, where the phrase could start
  std::vector<RankedMatch> found;
  std::unordered_map<int64_t, std::vector<uint32_t>> starts_of;
  std::optional<RankedMatch> outside;
};

// Picks, once the phrase's rarest trigram is read, its `count` rows best by
// the bound its count of instances gives: a row's instances of the phrase
// are at most those of any of its trigrams, and the weight grows with them.
// A trigram in at most kMostRowsRankedWhole rows keeps every row, with no
// bound computed.
class BoundChoice {
 public:
  BoundChoice(db::Connection& conn, DocLengths& lengths, double avgdl, size_t count)
      : conn_(conn), lengths_(lengths), avgdl_(avgdl), count_(count) {}

  FirstTermChoice choice() {
    return [this](size_t rows, const std::function<void(const PostingVisitor&)>& visit_rows)
               -> std::optional<std::vector<int64_t>> {
      rows_ = rows;
      whole_ = rows <= kMostRowsRankedWhole;
      if (whole_) return std::nullopt;
      visit_rows([this](int64_t rowid, uint32_t instances) { offer(rowid, instances); });
      if (failed_) return std::vector<int64_t>{};  // nothing more is read: the pass fails
      std::vector<int64_t> ids;
      for (const Candidate& c : best_) {
        ids.push_back(c.bound.segment_id);
        length_of_.emplace(c.bound.segment_id, c.length);
      }
      return ids;
    };
  }
  // Every row was kept: the pass ranks the phrase whole.
  bool whole() const { return whole_; }
  const std::optional<db::DbError>& failed() const { return failed_; }
  uint32_t length_of(int64_t rowid) const { return length_of_.at(rowid); }
  std::optional<RankedMatch> outside() const { return outside_; }
  size_t rows() const { return rows_; }

 private:
  struct Candidate {
    RankedMatch bound;
    uint32_t length = 0;
  };
  struct Worse {
    bool operator()(const Candidate& a, const Candidate& b) const { return Better()(a.bound, b.bound); }
  };

  void offer(int64_t rowid, uint32_t instances) {
    if (failed_) return;
    auto length = row_length(conn_, lengths_, rowid);
    if (!length) {
      failed_ = length.error();
      return;
    }
    const Candidate row{{-phrase_weight(static_cast<double>(instances), *length, avgdl_), rowid}, *length};
    if (best_.size() < count_) {
      best_.push_back(row);
      std::ranges::push_heap(best_, Worse());
      return;
    }
    const bool enters = Better()(row.bound, best_.front().bound);
    const RankedMatch left = enters ? best_.front().bound : row.bound;
    if (!outside_ || Better()(left, *outside_)) outside_ = left;
    if (enters) {
      std::ranges::pop_heap(best_, Worse());
      best_.back() = row;
      std::ranges::push_heap(best_, Worse());
    }
  }

  db::Connection& conn_;
  DocLengths& lengths_;
  const double avgdl_;
  const size_t count_;
  size_t rows_ = 0;
  bool whole_ = true;
  // The candidates, a heap with the worst on top: most rows never enter,
  // so holding the best few costs a comparison a row.
  std::vector<Candidate> best_;
  std::optional<RankedMatch> outside_;
  std::unordered_map<int64_t, uint32_t> length_of_;
  std::optional<db::DbError> failed_;
};

// The pass of a query that is one phrase (a word of three characters or
// more, or the first trigram of a longer one), from its trigrams' postings
// read straight from the index's records: the same matches and the same
// ranks as FTS5's walk of them, at a few nanoseconds a posting instead of
// calls of FTS5's API, and with RankOptions::excerpt the best rows'
// excerpts without a look-up of each. nullopt when the query is of another
// kind or the records are not in a shape the reader knows. candidates > 0:
// a rarest trigram in more than kMostRowsRankedWhole rows is read on only in
// that many of them, the best by the bound (BoundChoice), into *chosen,
// and `out` holds no match.
db::Result<std::optional<Swept>> sweep_records(db::Connection& conn, std::string_view match, const RankOptions& options,
                                               PassResult& out, size_t candidates = 0,
                                               std::optional<ChosenRows>* chosen = nullptr) {
  using Out = std::optional<Swept>;
  if (!options.read_records) return Out();
  const std::optional<std::string> phrase = lone_phrase(match);
  if (!phrase || util::utf8_length(*phrase) < 3) return Out();
  auto terms = index_terms_of(conn, *phrase);
  if (!terms) return std::unexpected(terms.error());
  if (terms->empty() || terms->size() > static_cast<size_t>(INT_MAX)) return Out();
  auto totals = index_totals(conn);
  if (!totals) return std::unexpected(totals.error());
  if (!*totals || (*totals)->first <= 0) return Out();
  RankPass& pass = out.pass;
  const int64_t rows = (*totals)->first, tokens = (*totals)->second;
  const double avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  // Each row is ranked as it is read (the reader hands rows out with none
  // of its statements running, so a row the copy holds no length for asks
  // the index), and offered to the best `keep` in the order a walk through
  // FTS5 offers them. Where the phrase starts is kept only for rows among
  // the best so far: a row that is not cannot be later, when more compete.
  const bool excerpts = pass.keep > 0 && options.excerpt && !options.extra.empty();
  std::unordered_map<int64_t, std::vector<uint32_t>> starts_of;
  const size_t before = pass.matches->size();
  std::optional<db::DbError> failed;
  // Best first: of a common rarest trigram, only the rows best by the bound
  // are read on, and ranked apart.
  std::optional<BoundChoice> bounds;
  if (candidates > 0) bounds.emplace(conn, *pass.lengths, avgdl, candidates);
  ChosenRows read_rows;
  auto visit = [&](int64_t rowid, std::span<const uint32_t> starts) {
    if (failed) return;
    if (bounds && !bounds->whole()) {
      read_rows.found.push_back(
          {-phrase_weight(static_cast<double>(starts.size()), bounds->length_of(rowid), avgdl), rowid});
      if (options.excerpt && !options.extra.empty()) read_rows.starts_of[rowid].assign(starts.begin(), starts.end());
      return;
    }
    auto length = row_length(conn, *pass.lengths, rowid);
    if (!length) {
      failed = length.error();
      return;
    }
    pass.matches->push_back({-phrase_weight(static_cast<double>(starts.size()), *length, avgdl), rowid});
    if (pass.keep > 0 && pass.offer(pass.matches->back()) && excerpts) {
      starts_of[rowid].assign(starts.begin(), starts.end());
    }
  };
  auto read = bounds ? read_phrase_postings(conn, *terms, bounds->choice(), visit)
                     : read_phrase_postings(conn, *terms, visit);
  if (bounds && bounds->failed()) failed = bounds->failed();
  if (!read || !*read || failed) {
    pass.matches->resize(before);
    pass.best = {};
    if (!read) return std::unexpected(read.error());
    if (failed) return std::unexpected(*failed);
    return Out();
  }
  pass.index_rows = rows;
  pass.index_tokens = tokens;
  pass.avgdl = avgdl;
  pass.freq.assign(1, 0.0);
  pass.tokens = terms->size();
  pass.started = true;
  if (bounds && !bounds->whole()) {
    read_rows.outside = bounds->outside();
    read_rows.first_rows = bounds->rows();
    *chosen = std::move(read_rows);
    return Out(Swept::All);
  }
  const std::vector<RankedMatch>& matches = *pass.matches;
  if (matches.size() == before) return Out(Swept::NoMatch);
  if (excerpts) {
    std::vector<int64_t> best_ids;
    for (auto best = pass.best; !best.empty(); best.pop()) best_ids.push_back(best.top().segment_id);
    if (auto made = excerpts_in_memory(conn, *options.excerpt, static_cast<int>(terms->size()), best_ids, starts_of,
                                       out.extras);
        !made) {
      pass.matches->resize(before);
      return std::unexpected(made.error());
    }
  }
  return Out(Swept::All);
}

// The pass in one call of quil_rank_sweep, when the query is one phrase.
// A query holding "^" (a phrase that must start the text) is left to the
// row-by-row pass: xQueryPhrase's copy of such a phrase need not keep that
// condition on every SQLite version.
db::Result<Swept> sweep(db::Connection& conn, Ranker& ranker, std::string_view match, const RankOptions& options,
                        PassResult& out) {
  if (match.find('^') != std::string_view::npos) return Swept::NotOnePhrase;
  auto from_records = sweep_records(conn, match, options, out);
  if (!from_records) return std::unexpected(from_records.error());
  if (*from_records) return **from_records;
  auto stmt = conn.prepare_cached(kSweepSql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, match);
  ranker.pass = &out.pass;
  auto row = (*stmt)->step();
  ranker.pass = nullptr;
  if (!row) return std::unexpected(row.error());
  if (!*row) return Swept::NoMatch;
  return (*stmt)->column_int(0) == 1 ? Swept::All : Swept::NotOnePhrase;
}

// The extra value of each of `ids` (matches of `match`) in one pass over
// the query's matches.
db::Result<void> extras_in_one_pass(db::Connection& conn, Ranker& ranker, std::string_view match, std::string_view extra,
                                    const std::unordered_set<int64_t>& ids,
                                    std::unordered_map<int64_t, std::string>& extras) {
  auto stmt = conn.prepare_cached(fmt::format("{}{}{}", kWantedHead, extra, kWantedTail));
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, match);
  ranker.wanted = &ids;
  auto done = each_row(**stmt, [&](db::Statement& row) { extras[row.column_int(0)] = row.column_text(1); });
  ranker.wanted = nullptr;
  (*stmt)->reset();
  return done;
}

// The extra value of each of the best matches a sweep kept, kept with the
// ranking when it is kept: in one pass over the matches when there are at
// most matches_per_lookup of them for each (see kMatchesPerLookupPerPiece)
// and trigram of the phrase, else one indexed look-up each. A look-up opens
// the postings of every trigram of the phrase, so it costs about as many
// times more as the phrase has trigrams: 55 look-ups of a phrase of three
// took 4.7 ms where one pass over its 4,288 matches took 1.4.
db::Result<void> sweep_extras(db::Connection& conn, Ranker& ranker, std::string_view match, const RankOptions& options,
                              size_t matches_per_lookup, PassResult& out) {
  if (options.extra.empty() || out.pass.best.empty()) return {};
  std::vector<int64_t> missing;  // made in memory already, or not
  for (auto best = out.pass.best; !best.empty(); best.pop()) {
    if (!out.extras.contains(best.top().segment_id)) missing.push_back(best.top().segment_id);
  }
  if (missing.empty()) return {};
  if (out.matches->size() <= matches_per_lookup * std::max<size_t>(out.pass.tokens, 1) * missing.size()) {
    const std::unordered_set<int64_t> ids(missing.begin(), missing.end());
    return extras_in_one_pass(conn, ranker, match, options.extra, ids, out.extras);
  }
  auto stmt = conn.prepare_cached(fmt::format(
      "SELECT {} FROM segments_fts WHERE segments_fts MATCH ?1 AND rowid = ?2", options.extra));
  if (!stmt) return std::unexpected(stmt.error());
  for (int64_t id : missing) {
    (*stmt)->reset();
    (*stmt)->bind_all(match, id);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (*row) out.extras[id] = (*stmt)->column_text(0);
  }
  return {};
}

PassResult new_pass(Ranker& ranker, const RankOptions& options) {
  PassResult out;
  out.matches = ranker.take_matches();
  out.pass.matches = out.matches.get();
  out.pass.lengths = &ranker.lengths;
  out.pass.keep = options.extra.empty() ? 0 : options.keep;
  return out;
}

// The whole pass of a query of one phrase from the index's records, the
// extra values included, when the records can give it; nullopt otherwise.
db::Result<std::optional<PassResult>> records_pass(db::Connection& conn, Ranker& ranker, std::string_view match,
                                                   const RankOptions& options, size_t matches_per_lookup) {
  if (match.find('^') != std::string_view::npos) return std::optional<PassResult>();
  PassResult out = new_pass(ranker, options);
  auto swept = sweep_records(conn, match, options, out);
  if (!swept) return std::unexpected(swept.error());
  if (!*swept) return std::optional<PassResult>();
  if (**swept == Swept::All) {
    if (auto done = sweep_extras(conn, ranker, match, options, matches_per_lookup, out); !done) {
      return std::unexpected(done.error());
    }
  }
  return std::optional<PassResult>(std::move(out));
}

db::Result<PassResult> run_pass(db::Connection& conn, Ranker& ranker, std::string_view match, const RankOptions& options,
                                size_t matches_per_lookup) {
  PassResult out = new_pass(ranker, options);
  auto swept = sweep(conn, ranker, match, options, out);
  if (!swept) return std::unexpected(swept.error());
  if (*swept == Swept::NoMatch) return out;
  if (*swept == Swept::All) {
    if (auto done = sweep_extras(conn, ranker, match, options, matches_per_lookup, out); !done) {
      return std::unexpected(done.error());
    }
    return out;
  }
  std::string sql(kCollectHead);
  if (!options.extra.empty()) sql.append(", ").append(options.extra);
  sql += kCollectTail;
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, match);
  ranker.pass = &out.pass;
  auto done = each_row(**stmt, [&](db::Statement& row) { out.extras[row.column_int(0)] = row.column_text(1); });
  ranker.pass = nullptr;
  if (!done) return std::unexpected(done.error());
  return out;
}

// The FTS5 string of the first trigram of the phrase, and the phrase's
// number of trigrams, when the query is nothing but one phrase of two or
// more trigrams: a bareword or a "string", with no operator, column
// filter, prefix or initial-token mark.
struct FirstTrigram {
  std::string query;
  size_t trigrams = 0;
};

std::optional<FirstTrigram> first_trigram_query(std::string_view match) {
  const std::optional<std::string> lone = lone_phrase(match);
  if (!lone || util::utf8_length(*lone) < 4) return std::nullopt;
  const std::string& phrase = *lone;
  size_t end = 0;
  for (int i = 0; i < 3; ++i) end += util::utf8_char_size(phrase, end);
  FirstTrigram out{.query = "\"", .trigrams = util::utf8_length(phrase) - 2};
  for (char c : std::string_view(phrase).substr(0, end)) {
    out.query += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
  }
  out.query += '"';
  return out;
}

// Hands out matches best first by their rank field, sorting as far as they
// are taken.
class InOrder {
 public:
  explicit InOrder(std::vector<RankedMatch>& matches) : matches_(matches) {}
  const RankedMatch* peek() {
    if (taken_ == matches_.size()) return nullptr;
    if (taken_ == sorted_) {
      const auto first = matches_.begin() + static_cast<ptrdiff_t>(sorted_);
      auto last = matches_.end();
      if (const size_t round = std::max<size_t>(64, sorted_); matches_.end() - first > static_cast<ptrdiff_t>(round)) {
        last = first + static_cast<ptrdiff_t>(round);
        std::nth_element(first, last - 1, matches_.end(), Better());
      }
      std::sort(first, last, Better());
      sorted_ = static_cast<size_t>(last - matches_.begin());
    }
    return &matches_[taken_];
  }
  void pop() { ++taken_; }

 private:
  std::vector<RankedMatch>& matches_;
  size_t sorted_ = 0, taken_ = 0;
};

struct BestFirst {
  RankPass pass;  // the first trigram's, for the index totals
  std::vector<RankedMatch> held;  // the first matches, in order
  std::unordered_map<int64_t, std::string> extras;
  bool partial = false;
};

// One row of a best-first pass: the phrase's exact rank in that row (and the
// extra value), or nullopt when the row does not hold the phrase.
class RowLookup {
 public:
  RowLookup(Ranker& ranker, const RankPass& bounds, std::string_view match, std::string_view extra)
      : ranker_(ranker), match_(match), has_extra_(!extra.empty()) {
    pass_.lengths = bounds.lengths;
    pass_.started = true;
    pass_.index_rows = bounds.index_rows;
    pass_.index_tokens = bounds.index_tokens;
    pass_.avgdl = bounds.avgdl;
    pass_.freq.assign(1, 0.0);
    pass_.matches = &found_;
    sql_ = std::string(kRowHead);
    if (has_extra_) sql_.append(", ").append(extra);
    sql_ += kRowTail;
  }

  db::Result<std::optional<RankedMatch>> look_up(db::Connection& conn, int64_t segment_id, std::string& extra) {
    auto stmt = conn.prepare_cached(sql_);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind_all(match_, segment_id);
    found_.clear();
    ranker_.pass = &pass_;
    auto row = (*stmt)->step();
    ranker_.pass = nullptr;
    if (!row) return std::unexpected(row.error());
    if (!*row || found_.empty()) return std::optional<RankedMatch>();
    if (has_extra_) extra = (*stmt)->column_text(1);
    return std::optional<RankedMatch>(found_.back());
  }

 private:
  Ranker& ranker_;
  std::string_view match_;
  bool has_extra_;
  std::string sql_;
  RankPass pass_;
  std::vector<RankedMatch> found_;
};

bool close_but_unequal(const RankedMatch& a, const RankedMatch& b) {
  return a.rank != b.rank && std::abs(a.rank - b.rank) <= kCloseWeights * std::max(std::abs(a.rank), std::abs(b.rank));
}

struct Worse {
  bool operator()(const RankedMatch& a, const RankedMatch& b) const { return Better()(b, a); }
};

// The best `keep` matches of a query of one phrase of several trigrams,
// looked up by the bound its first trigram gives (see the header); nullopt
// when the query is of another kind or the pass gave up. While a pass runs,
// a rank is the phrase's negated weight in the row, as in a sweep.
db::Result<std::optional<BestFirst>> best_first_pass(db::Connection& conn, Ranker& ranker, std::string_view match,
                                                 const RankOptions& options, size_t matches_per_lookup) {
  using Out = std::optional<BestFirst>;
  const std::optional<FirstTrigram> first = first_trigram_query(match);
  if (!first || options.keep == 0) return Out();
  BestFirst out;
  ranker.bounds.clear();
  PassResult bounds;
  bounds.pass.lengths = &ranker.lengths;
  bounds.pass.matches = &ranker.bounds;
  auto swept = sweep(conn, ranker, first->query, RankOptions{.read_records = options.read_records}, bounds);
  if (!swept) return std::unexpected(swept.error());
  if (*swept == Swept::NotOnePhrase) return Out();
  out.pass = bounds.pass;
  out.pass.matches = nullptr;
  if (*swept == Swept::NoMatch) return Out(std::move(out));  // no row holds even the first trigram

  // The first token in few rows: the phrase's whole pass, and the extra
  // values in one more, cost less than the row look-ups below. A look-up
  // reads the postings of every other trigram of the phrase afresh (this
  // pass read only the first's), so it costs about as many times more as
  // there are others.
  const size_t want = options.keep + 1;  // one more, to tell whether the last held is close to the next
  const size_t others = std::max<size_t>(first->trigrams - 1, 1);
  if (ranker.bounds.size() <= matches_per_lookup * others * want) return Out();

  RowLookup rows(ranker, bounds.pass, match, options.extra);
  InOrder candidates(ranker.bounds);
  std::priority_queue<RankedMatch, std::vector<RankedMatch>, Worse> found;  // the best on top
  std::unordered_map<int64_t, std::string> extras;
  size_t misses = 0;
  while (out.held.size() < want) {
    const RankedMatch* next = candidates.peek();
    // A found match comes next once no row left can come before it: every
    // row left ranks at best as its bound does, and rows of equal bounds
    // come in the order of their ids.
    if (!found.empty() && (next == nullptr || Better()(found.top(), *next))) {
      out.held.push_back(found.top());
      found.pop();
      continue;
    }
    if (next == nullptr) break;
    const RankedMatch bound = *next;
    candidates.pop();
    std::string extra;
    auto exact = rows.look_up(conn, bound.segment_id, extra);
    if (!exact) return std::unexpected(exact.error());
    if (*exact && Better()(**exact, bound)) return Out();  // never: a bound is never beaten
    if (!*exact || (*exact)->rank != bound.rank) {
      if (++misses > kMostBoundMisses) return Out();
    }
    if (*exact) {
      found.push(**exact);
      if (!options.extra.empty()) extras[bound.segment_id] = std::move(extra);
    }
  }
  for (size_t i = 1; i < out.held.size(); ++i) {
    if (close_but_unequal(out.held[i - 1], out.held[i])) return Out();
  }
  if (out.held.size() == want) {
    out.held.pop_back();
    out.partial = true;
  }
  for (const RankedMatch& match : out.held) {
    if (auto kept = extras.find(match.segment_id); kept != extras.end()) out.extras.emplace(kept->first, std::move(kept->second));
  }
  return Out(std::move(out));
}

// A pass over the records for a caller that takes the first matches
// alone: when the phrase's rarest trigram is in many rows, only its rows
// best by the bound are read on (more of them in a second round, should
// too few hold the phrase), and the first matches among them are held
// (best); otherwise, or when that gives up, every match is ranked (whole),
// as records_pass ranks it. Neither when the records cannot give the
// query. The best-first ranks are the phrase's negated weights, as in a
// pass that runs.
struct RecordsRanking {
  std::optional<PassResult> whole;
  std::optional<BestFirst> best;
};

db::Result<std::optional<RecordsRanking>> records_best_first(db::Connection& conn, Ranker& ranker,
                                                         std::string_view match, const RankOptions& options,
                                                         size_t matches_per_lookup) {
  using Out = std::optional<RecordsRanking>;
  // The extra values of the best rows come from memory or not at all.
  const bool extras = !options.extra.empty();
  if (options.keep == 0 || (extras && !options.excerpt) || match.find('^') != std::string_view::npos) {
    auto whole = records_pass(conn, ranker, match, options, matches_per_lookup);
    if (!whole) return std::unexpected(whole.error());
    return *whole ? Out(RecordsRanking{.whole = std::move(*whole)}) : Out();
  }
  const size_t want = options.keep + 1;  // one more, to tell whether the last held is close to the next
  size_t count = std::max(kFirstCandidates, 4 * want);
  for (int round = 0; round < kCandidateRounds; ++round, count *= kMoreCandidates) {
    PassResult pass = new_pass(ranker, options);
    std::optional<ChosenRows> chosen;
    auto swept = sweep_records(conn, match, options, pass, count, &chosen);
    if (!swept) return std::unexpected(swept.error());
    if (!*swept) return Out();
    if (!chosen) {  // few enough rows to rank whole: ranked so
      if (**swept == Swept::All) {
        if (auto done = sweep_extras(conn, ranker, match, options, matches_per_lookup, pass); !done) {
          return std::unexpected(done.error());
        }
      }
      return Out(RecordsRanking{.whole = std::move(pass)});
    }
    std::ranges::sort(chosen->found, Better());
    // A row found is in place once no row left out can come before it:
    // each ranks at best as its bound does.
    BestFirst out;
    out.pass = pass.pass;
    out.pass.matches = nullptr;
    for (const RankedMatch& m : chosen->found) {
      if (out.held.size() == want || (chosen->outside && !Better()(m, *chosen->outside))) break;
      out.held.push_back(m);
    }
    if (out.held.size() < want && chosen->outside) {
      // Too few found in place: more rows are read on, unless they would
      // be most of the rarest trigram's, when every match is ranked.
      if (chosen->first_rows <= count * kMoreCandidates) break;
      continue;
    }
    if (std::ranges::adjacent_find(out.held, close_but_unequal) != out.held.end()) break;
    if (out.held.size() == want) {
      out.held.pop_back();
      out.partial = true;
    }
    if (extras) {
      std::vector<int64_t> ids;
      for (const RankedMatch& m : out.held) ids.push_back(m.segment_id);
      auto made = excerpts_in_memory(conn, *options.excerpt, static_cast<int>(out.pass.tokens), ids, chosen->starts_of,
                                     out.extras);
      if (!made) return std::unexpected(made.error());
    }
    return Out(RecordsRanking{.best = std::move(out)});
  }
  // Given up: every match, ranked.
  auto whole = records_pass(conn, ranker, match, options, matches_per_lookup);
  if (!whole) return std::unexpected(whole.error());
  return *whole ? Out(RecordsRanking{.whole = std::move(*whole)}) : Out();
}

// The number of pieces the index is made of, counted up to
// kMostCountedPieces (1 for an empty index): one seek in the index's page
// directory per piece.
db::Result<size_t> index_pieces(db::Connection& conn) {
  auto stmt = conn.prepare_cached(kNextPieceSql);
  if (!stmt) return std::unexpected(stmt.error());
  size_t pieces = 0;
  for (int64_t after = INT64_MIN; pieces < kMostCountedPieces; ++pieces) {
    (*stmt)->reset();
    (*stmt)->bind(1, after);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    after = (*stmt)->column_int(0);
  }
  (*stmt)->reset();
  return std::max<size_t>(pieces, 1);
}

// The index's row and token totals (FTS5's averages record: varints of the
// row count, then of each column's token total); nullopt for an empty index.
db::Result<std::optional<std::pair<int64_t, int64_t>>> index_totals(db::Connection& conn) {
  using Totals = std::optional<std::pair<int64_t, int64_t>>;
  auto stmt = conn.prepare_cached("SELECT block FROM segments_fts_data WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Totals();
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob((*stmt)->raw(), 0));
  const int size = sqlite3_column_bytes((*stmt)->raw(), 0);
  int at = 0;
  auto varint = [&]() -> std::optional<int64_t> {
    uint64_t value = 0;
    for (int i = 0; i < 9 && at < size; ++i, ++at) {
      if (i == 8) {
        value = (value << 8) | bytes[at++];
        return static_cast<int64_t>(value);
      }
      value = (value << 7) | (bytes[at] & 0x7F);
      if ((bytes[at] & 0x80) == 0) {
        ++at;
        return static_cast<int64_t>(value);
      }
    }
    return std::nullopt;
  };
  const auto rows = varint();
  const auto tokens = varint();
  (*stmt)->reset();
  if (!rows || !tokens) return Totals();
  return Totals(std::pair{*rows, *tokens});
}

}  // namespace

db::Result<int64_t> indexed_segment_rows(db::Connection& conn) {
  auto totals = index_totals(conn);
  if (!totals) return std::unexpected(totals.error());
  return *totals ? (*totals)->first : 0;
}

db::Result<std::vector<int64_t>> rows_holding_any(db::Connection& conn, const std::vector<std::string>& terms) {
  std::vector<int64_t> rows;
  if (terms.empty()) return rows;
  auto ranker = ranker_of(conn);
  if (!ranker) return std::unexpected(ranker.error());
  std::string match;
  for (const std::string& term : terms) {
    if (!match.empty()) match += " OR ";
    match += '"';
    for (char c : term) match += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
    match += '"';
  }
  auto stmt = conn.prepare_cached(kRowsAnySql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, match);
  (*ranker)->any_rows = &rows;
  auto row = (*stmt)->step();
  (*ranker)->any_rows = nullptr;
  (*stmt)->reset();
  if (!row) return std::unexpected(row.error());
  std::ranges::sort(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

db::Result<void> load_segment_lengths(db::Connection& conn) {
  auto ranker = ranker_of(conn);
  if (!ranker) return std::unexpected(ranker.error());
  std::optional<db::Transaction> read;
  if (!conn.in_transaction()) {
    auto begun = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    read.emplace(std::move(*begun));
  }
  DocLengths& lengths = (*ranker)->lengths;
  auto synced = lengths.sync(conn);
  if (!synced) return std::unexpected(synced.error());
  if (*synced != Synced::Reloaded) return {};
  // The index's own totals in the same snapshot, as a ranking pass reads
  // them: without them the first ranking would take the copy for stale and
  // read it all again.
  auto totals = index_totals(conn);
  if (!totals) return std::unexpected(totals.error());
  if (*totals && !lengths.in_step_with((*totals)->first, (*totals)->second, true)) {
    // Lengths taken from segments_text_lengths that the index no longer has.
    if (auto done = lengths.reload(conn); !done) return done;
    lengths.in_step_with((*totals)->first, (*totals)->second, true);
  }
  return {};
}

namespace {

// The blocks the table lacks or holds at another version than their
// current one (version 0 for a block without a version row), and the
// table's blocks the index can no longer hold.
struct StaleLengths {
  std::vector<std::pair<int64_t, int64_t>> stale;  // block, current version
  std::vector<int64_t> gone;
};

db::Result<StaleLengths> stale_stored_lengths(db::Connection& conn) {
  auto versions = read_segment_block_versions(conn);
  if (!versions) return std::unexpected(versions.error());
  const SegmentBlockVersions current = versions->value_or(SegmentBlockVersions{});
  // The blocks that hold rows of the index, one seek each.
  std::vector<int64_t> indexed;
  auto next = conn.prepare_cached(kNextIndexedIdSql);
  if (!next) return std::unexpected(next.error());
  for (int64_t from = INT64_MIN;;) {
    (*next)->reset();
    (*next)->bind(1, from);
    auto row = (*next)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int64_t block = block_of((*next)->column_int(0));
    indexed.push_back(block);
    if (block >= block_of(INT64_MAX)) break;
    from = (block + 1) * kBlockSize;
  }
  (*next)->reset();
  std::unordered_map<int64_t, int64_t> stored;
  auto stmt = conn.prepare_cached(kStoredVersionsSql);
  if (!stmt) return std::unexpected(stmt.error());
  auto done = each_row(**stmt, [&](db::Statement& r) { stored[r.column_int(0)] = r.column_int(1); });
  if (!done) return std::unexpected(done.error());
  StaleLengths out;
  auto version_of = [&](int64_t block) {
    auto found = current.find(block);
    return found != current.end() ? found->second : int64_t{0};
  };
  auto check = [&](int64_t block) {
    auto found = stored.find(block);
    if (found == stored.end() || found->second != version_of(block)) out.stale.emplace_back(block, version_of(block));
  };
  std::unordered_set<int64_t> held(indexed.begin(), indexed.end());
  for (int64_t block : indexed) check(block);
  for (const auto& [block, version] : current) {
    if (!held.contains(block)) check(block);
  }
  for (const auto& [block, version] : stored) {
    if (!held.contains(block) && !current.contains(block)) out.gone.push_back(block);
  }
  return out;
}

// Writes one block's lengths as the index has them now.
db::Result<void> store_block_lengths(db::Connection& conn, int64_t block, int64_t version) {
  std::array<uint8_t, kBlockSize> bytes;
  bytes.fill(kNotKept);
  int64_t rows = 0, tokens = 0;
  auto read = conn.prepare_cached(kBlockLengthsSql);
  if (!read) return std::unexpected(read.error());
  (*read)->bind_all(block * kBlockSize, (block + 1) * kBlockSize);
  auto done = each_row(**read, [&](db::Statement& row) {
    auto length = decode_length(row, 1);
    if (!length) return;
    bytes[static_cast<size_t>(row.column_int(0) & (kBlockSize - 1))] = static_cast<uint8_t>(std::min<uint32_t>(*length, kNotKept));
    ++rows;
    tokens += *length;
  });
  if (!done) return done;
  auto write = conn.prepare_cached(kStoreLengthsSql);
  if (!write) return std::unexpected(write.error());
  (*write)->bind_all(block, version, rows, tokens);
  sqlite3_bind_blob((*write)->raw(), 5, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return (*write)->run();
}

}  // namespace

db::Result<size_t> store_segment_lengths(db::Connection& conn, size_t blocks_per_step) {
  if (!db::sqlite_table_exists(conn, kLengthsTable)) return size_t{0};
  blocks_per_step = std::max<size_t>(blocks_per_step, 1);
  size_t written = 0;
  bool totals_checked = false;
  for (;;) {
    auto step = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
    if (!step) return std::unexpected(step.error());
    auto found = stale_stored_lengths(conn);
    if (!found) return std::unexpected(found.error());
    if (found->stale.empty() && found->gone.empty()) {
      if (totals_checked) return written;
      totals_checked = true;
      // Every block is at its version, yet the index may have changed
      // behind the triggers' back: then the sums differ, and every block
      // is written again.
      auto totals = index_totals(conn);
      if (!totals) return std::unexpected(totals.error());
      auto stmt = conn.prepare_cached(kStoredTotalsSql);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(row.error());
      const std::pair<int64_t, int64_t> stored{(*stmt)->column_int(0), (*stmt)->column_int(1)};
      (*stmt)->reset();
      if (stored == totals->value_or(std::pair<int64_t, int64_t>{0, 0})) return written;
      if (auto done = conn.exec_batch("DELETE FROM segments_text_lengths"); !done) return std::unexpected(done.error());
      if (auto done = step->commit(); !done) return std::unexpected(done.error());
      continue;
    }
    auto forget = conn.prepare_cached(kForgetStoredBlockSql);
    if (!forget) return std::unexpected(forget.error());
    for (int64_t block : found->gone) {
      (*forget)->reset();
      (*forget)->bind(1, block);
      if (auto done = (*forget)->run(); !done) return std::unexpected(done.error());
    }
    const size_t count = std::min(blocks_per_step, found->stale.size());
    for (size_t i = 0; i < count; ++i) {
      const auto [block, version] = found->stale[i];
      if (auto done = store_block_lengths(conn, block, version); !done) return std::unexpected(done.error());
    }
    if (auto done = step->commit(); !done) return std::unexpected(done.error());
    written += count;
  }
}

db::Result<void> adopt_segment_lengths(db::Connection& into, db::Connection& from) {
  auto source = ranker_of(from);
  if (!source) return std::unexpected(source.error());
  auto target = ranker_of(into);
  if (!target) return std::unexpected(target.error());
  (*target)->lengths.adopt(std::move((*source)->lengths));
  return {};
}

std::optional<RankedMatch> SegmentRanking::next() {
  std::vector<RankedMatch>& matches = *matches_;
  if (taken_ == matches.size()) return std::nullopt;
  if (taken_ == sorted_) {
    const auto first = matches.begin() + static_cast<ptrdiff_t>(sorted_);
    auto last = matches.end();
    if (first_bound_) {
      // Every match ranked at most the bound, and no other, can be among
      // the first: they are found in one pass, without ordering the rest.
      last = std::partition(first, matches.end(), [&](const RankedMatch& m) { return m.rank <= *first_bound_; });
      first_bound_.reset();
    } else if (const size_t round = std::max<size_t>(64, sorted_); matches.end() - first > static_cast<ptrdiff_t>(round)) {
      // Each later round sorts as many again as are sorted already.
      last = first + static_cast<ptrdiff_t>(round);
      std::nth_element(first, last - 1, matches.end(), Better());
    }
    std::sort(first, last, Better());
    sorted_ = static_cast<size_t>(last - matches.begin());
  }
  return matches[taken_++];
}

const std::string* SegmentRanking::extra(int64_t segment_id) const {
  auto found = extras_.find(segment_id);
  return found != extras_.end() ? &found->second : nullptr;
}

db::Result<std::optional<SegmentRanking>> rank_segment_matches(db::Connection& conn, std::string_view match,
                                                           const RankOptions& options) {
  auto ranker = ranker_of(conn);
  if (!ranker) return std::unexpected(ranker.error());
  DocLengths& lengths = (*ranker)->lengths;

  // The copy and the matches must be read from one snapshot.
  std::optional<db::Transaction> read;
  if (!conn.in_transaction()) {
    auto begun = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    read.emplace(std::move(*begun));
  }
  auto synced = lengths.sync(conn);
  if (!synced) return std::unexpected(synced.error());
  if (*synced == Synced::NoVersions) return std::optional<SegmentRanking>();
  RankingCache& cache = (*ranker)->cache;
  if (auto checked = cache.check(conn); !checked) return std::unexpected(checked.error());
  if (const CachedRanking* kept = cache.find(match, options)) {
    auto matches = (*ranker)->take_matches();
    *matches = kept->matches;
    return std::optional<SegmentRanking>(
        SegmentRanking(std::move(matches), kept->extras, kept->worst_kept, kept->partial));
  }

  const bool fresh = *synced == Synced::Reloaded;
  size_t matches_per_lookup = std::min(options.matches_per_lookup.value_or(0), kMostMatchesPerLookup);
  if (!options.matches_per_lookup) {
    auto pieces = index_pieces(conn);
    if (!pieces) return std::unexpected(pieces.error());
    matches_per_lookup = kMatchesPerLookupPerPiece * *pieces;
  }
  // A phrase whose matches the records give is ranked whole for less than
  // a best-first pass's look-ups cost.
  std::optional<PassResult> whole;
  std::optional<BestFirst> from_records;
  if (options.best_first && options.read_records) {
    auto ranked = records_best_first(conn, **ranker, match, options, matches_per_lookup);
    if (!ranked) return std::unexpected(ranked.error());
    if (*ranked) {
      whole = std::move((*ranked)->whole);
      from_records = std::move((*ranked)->best);
    }
  }
  if (options.best_first && !whole) {
    auto best = from_records ? db::Result<std::optional<BestFirst>>(std::move(from_records))
                             : best_first_pass(conn, **ranker, match, options, matches_per_lookup);
    if (!best) return std::unexpected(best.error());
    if (*best && (!(*best)->pass.started ||
                  lengths.in_step_with((*best)->pass.index_rows, (*best)->pass.index_tokens, fresh))) {
      auto held = (*ranker)->take_matches();
      *held = std::move((*best)->held);
      if (!read && sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE) {
        lengths.distrust();
        cache.clear();
      } else {
        cache.add({.match = std::string(match), .extra = std::string(options.extra), .keep = options.keep,
                   .best_first = true, .partial = (*best)->partial, .matches = *held, .extras = (*best)->extras});
      }
      return std::optional<SegmentRanking>(
          SegmentRanking(std::move(held), std::move((*best)->extras), std::nullopt, (*best)->partial));
    }
    // Not of that kind, given up, or the index changed behind the
    // triggers' back: the whole pass below sees to it.
  }
  auto result = whole ? db::Result<PassResult>(std::move(*whole)) : run_pass(conn, **ranker, match, options, matches_per_lookup);
  if (!result) return std::unexpected(result.error());
  if (result->pass.started && !lengths.in_step_with(result->pass.index_rows, result->pass.index_tokens, fresh)) {
    // The index changed behind the triggers' back: read it all again.
    if (auto done = lengths.reload(conn); !done) return std::unexpected(done.error());
    result = run_pass(conn, **ranker, match, options, matches_per_lookup);
    if (!result) return std::unexpected(result.error());
    if (result->pass.started) lengths.in_step_with(result->pass.index_rows, result->pass.index_tokens, true);
  }
  const std::optional<double> worst_kept = finish_pass(result->pass);
  // Inside a caller's transaction that wrote, what the copy saw may yet be rolled back.
  if (!read && sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE) {
    lengths.distrust();
    cache.clear();
  } else {
    cache.add({.match = std::string(match), .extra = std::string(options.extra), .keep = options.keep,
               .matches = *result->matches, .extras = result->extras, .worst_kept = worst_kept});
  }
  return std::optional<SegmentRanking>(
      SegmentRanking(std::move(result->matches), std::move(result->extras), worst_kept));
}

}  // namespace quil::search
