// Ranking of transcript-index matches, in memory.
//
// "ORDER BY rank" on segments_fts computes FTS5's bm25() for every match,
// and bm25() reads each match's length from the index's docsize table: one
// table seek per match, then a sort of all of them, before LIMIT keeps a
// few. rank_segment_matches computes the same bm25() value (the same
// formula in the same floating-point steps, so the same order and the same
// ties) with the lengths taken from a copy in memory, and sorts only as far
// as its caller takes matches. What remains per match is FTS5's own
// matching and a few arithmetic steps. A query of one phrase (one word,
// say) is ranked inside FTS5 in a single call that walks the phrase's
// matches, with no row of SQL per match; when the index's records are in
// a shape search/fts_doclist.hpp knows, a query of one phrase (a word of
// three characters or more) is read straight from them instead, at a few
// nanoseconds a posting instead of calls of FTS5's API, and the best
// rows' excerpts (RankOptions::excerpt) are made from where the phrase
// starts in them, with no look-up of a row in the index. A value the caller wants for the
// best matches (a snippet, say) is computed only for a few of them: for a
// query of several phrases in the same pass, for the matches that are
// among the best so far as the pass goes (a few times the number asked
// for, however many match); for one phrase, for the best ones once ranked.
//
// The copy is kept per connection (about 1 byte a segment, and 16 bytes
// a match of the largest ranking so far; a row of 255 tokens or more is
// asked of the index instead) and read whole on its first use there, from
// the blocks segments_text_lengths keeps when they are current (see
// store_segment_lengths). Before each later use it is brought up to date:
// segments_text_versions, written by triggers on segments in whatever
// connection or process changes a segment, tells which blocks of 1,024
// segment ids changed, and only those are read again. A change made to the
// index behind the triggers' back (a rebuild, a direct 'delete') shows in
// the index's own row and token totals, and the copy is read whole again.
//
// The extra value of the best matches comes from one pass over the
// query's matches when they are few for each of those rows, and otherwise
// from an indexed look-up of each row: a look-up opens every token's
// postings in every piece of the index, a tenth of a millisecond or more
// for common tokens, several times that in an index of many pieces, while a
// pass costs well under a microsecond a match.
//
// A caller that takes only the first matches can ask for them alone
// (RankOptions::best_first). For a query of one phrase, a row's instances
// of the phrase are at most its instances of any one of the phrase's
// trigrams, so that trigram's weight in a row bounds the phrase's from
// above; the rows are looked at by that bound, best first, until no row
// left can rank among the first `keep`. The ranks then order the matches as
// bm25() does but are not its values (its document count would need the
// walk that was saved); when two of the first matches are so close that
// the count could decide their order, or the bounding trigram's best rows
// mostly lack the phrase, the pass walks the phrase whole instead.
//  - When the records give the phrase, the bound is its rarest trigram's
//    (the one whose lists fill the fewest of the index's pages), and the
//    phrase's rows are found from that trigram's, then checked against the
//    others: a phrase whose first trigram is in most rows costs what its
//    rarest costs. When that trigram is in more than a couple of thousand
//    rows (fewer are ranked whole: that costs well under a millisecond),
//    only the few hundred rows best by the bound are read on past it (the
//    other trigrams' entries of the others stepped over undecoded), a few
//    thousand should too few of them hold the phrase, and the best rows'
//    excerpts are made from the positions read. So a common word's first
//    matches cost about a walk of its postings, not a ranking of each.
//  - When the records cannot give it, the pass walks FTS5's postings of the
//    first trigram alone, and looks each row up (an indexed look-up of the
//    phrase, which also gives the extra value); it walks the phrase whole
//    when the first trigram is in few enough rows that this costs less
//    than the look-ups.
//
// The rankings of the latest queries (up to 32, holding up to 2,000,000
// matches) are kept with the copy and handed out again while nothing has
// changed the file, whatever connection would have changed it: a query
// asked again costs a copy of its matches, not a pass. A ranking made
// inside a transaction that wrote is not kept.
//
// Thread-safety: as the connection's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::search {

// One match: its rank as bm25(segments_fts) gives it (lower is better) and
// its segment id.
struct RankedMatch {
  double rank = 0;
  int64_t segment_id = 0;
  bool operator==(const RankedMatch&) const = default;
};

// What a ranking computes beside the ranks.
struct RankOptions {
  // An expression over segments_fts (as in "SELECT <extra> FROM segments_fts
  // WHERE segments_fts MATCH ..."), read as text, computed for at least the
  // best `keep` matches (for a query of one phrase, after its ranking: in
  // one more pass over its matches, or one indexed look-up each). Empty:
  // none.
  std::string_view extra;
  size_t keep = 0;
  // The ranking may hold only the best `keep` matches, when finding those
  // alone costs less (see above); SegmentRanking::partial() tells.
  bool best_first = false;
  // For each row whose extra value or exact rank a ranking needs, it may
  // read up to this many matches in one pass instead of looking the row up
  // in the index (see above); nullopt: as many as pay off for the index's
  // number of pieces. 0 looks every such row up. The answer is the same
  // either way.
  std::optional<size_t> matches_per_lookup;
  // When `extra` is snippet() of the text column, its arguments after the
  // column (snippet(segments_fts, 0, open, close, ellipsis, tokens)): a
  // pass that read where the phrase starts in each row from the index's
  // records then makes the best rows' excerpts in memory, as snippet()
  // makes them (search/fts_snippet.hpp), instead of looking each row up.
  struct Excerpt {
    std::string_view open, close, ellipsis;
    int tokens = 0;
  };
  std::optional<Excerpt> excerpt;
  // false: every pass asks FTS5, never the index's records (the same
  // answer, by another way, for comparing the two).
  bool read_records = true;
};

// The matches of one index query, handed out best first: by rank, equal
// ranks by segment id, which is the order of "ORDER BY rank". Sorts only
// as far as matches are taken.
class SegmentRanking {
 public:
  // The next best match; nullopt once every match has been taken.
  std::optional<RankedMatch> next();
  // The extra value (RankOptions) of a match, when the pass computed it:
  // always for the best `keep` matches, rarely for others.
  const std::string* extra(int64_t segment_id) const;
  // Whether matches after the ones held exist but are not held (a
  // best_first ranking): a caller that needs more ranks again without it
  // and skips the ones it took, which come first there in the same order.
  bool partial() const { return partial_; }

 private:
  friend db::Result<std::optional<SegmentRanking>> rank_segment_matches(db::Connection&, std::string_view,
                                                                    const RankOptions&);
  // The matches' storage is shared with the connection, which reuses it
  // for its next ranking once this one is gone. first_bound: a rank that
  // the first matches do not exceed, when known.
  SegmentRanking(std::shared_ptr<std::vector<RankedMatch>> matches, std::unordered_map<int64_t, std::string> extras,
                 std::optional<double> first_bound, bool partial = false)
      : matches_(std::move(matches)), extras_(std::move(extras)), first_bound_(first_bound), partial_(partial) {}

  std::shared_ptr<std::vector<RankedMatch>> matches_;
  std::unordered_map<int64_t, std::string> extras_;
  std::optional<double> first_bound_;
  bool partial_ = false;
  size_t sorted_ = 0;  // matches_[0, sorted_) are the best, in order
  size_t taken_ = 0;
};

// Every match in segments_fts of the FTS5 query expression `match`, ranked.
// nullopt when the file keeps no segments_text_versions (init_db of this
// build adds it); then only "ORDER BY rank" can rank. Errors: the database
// error, FTS5's refusal of the expression included. Reads in one read
// transaction, the caller's when one is open.
db::Result<std::optional<SegmentRanking>> rank_segment_matches(db::Connection& conn, std::string_view match,
                                                           const RankOptions& options = {});

// The ids of the rows of segments_fts that hold any of `terms` (each one
// trigram token, taken literally), ascending and distinct: every term's
// postings read in one call inside FTS5, with no row of SQL per match.
db::Result<std::vector<int64_t>> rows_holding_any(db::Connection& conn, const std::vector<std::string>& terms);

// The number of rows segments_fts holds by its own count (0 when empty):
// normally every plain segment, fewer or more after a change made behind
// the triggers' back.
db::Result<int64_t> indexed_segment_rows(db::Connection& conn);

// Reads the connection's copy of the index's document lengths now, as its
// first ranking would (about 0.25 s per million segments), so that work can
// be done on a connection nobody waits for.
db::Result<void> load_segment_lengths(db::Connection& conn);

// Brings segments_text_lengths up to date with the index: each block of
// segment ids whose lengths there are missing or of an older block version
// is written again, `blocks_per_step` blocks per write transaction (a few
// milliseconds each), so a writer waits at most one step. Returns the
// number of blocks written. A copy's first read takes the blocks stored at
// their current version from there (about 1 KiB each) and reads only the
// others from the index, so the first search of a connection costs a few
// milliseconds, not a read of every length; the table is only ever a
// shortcut, so lengths stale there cost speed, never a wrong rank.
inline constexpr size_t kStoredLengthBlocksPerStep = 64;
db::Result<size_t> store_segment_lengths(db::Connection& conn, size_t blocks_per_step = kStoredLengthBlocksPerStep);

// Hands the copy `from` read (load_segment_lengths) to `into`, another
// connection to the same file, leaving `from` without one. The next ranking
// on `into` brings it up to date by the block versions, as after any change.
db::Result<void> adopt_segment_lengths(db::Connection& into, db::Connection& from);

}  // namespace quil::search
