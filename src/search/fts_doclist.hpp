// One term's postings in the transcript index, read straight from its
// pages, and a phrase's rows with the positions where it starts.
//
// A pass over a common trigram's rows through FTS5's API costs a callback
// and two API calls a row, about 55 ns; the same list decoded from the
// index's own records (segments_fts_data) costs a few nanoseconds a row.
// read_term_postings gives what FTS5 would answer for a query of the term
// alone (its rows, in ascending rowid, each with its count of instances)
// when the index is in a shape it knows: the record layout SQLite 3.40
// writes for an FTS5 table with detail=full (format version 4), in any
// number of pieces, with the delete markers that 'delete' commands leave
// until the pieces merge. For anything else (a newer format, a piece kind
// it does not know, a record that does not decode as expected) it answers
// false and the caller asks FTS5 itself; it never answers true with a list
// FTS5 would not give.
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

struct fts5_api;

namespace quil::search {

// The connection's FTS5 entry points (to register functions, find its
// tokenizers); an error when the connection has no FTS5.
db::Result<fts5_api*> fts5_api_of(db::Connection& conn);

// The terms segments_fts's tokenizer (trigram, default options: case
// folded) makes of text, in order, as the index stores them: what a phrase
// query of text looks up. Text of fewer than three characters makes none.
db::Result<std::vector<std::string>> index_terms_of(db::Connection& conn, std::string_view text);

struct TermPosting {
  int64_t rowid;
  uint32_t instances;  // of the term in the row's text; at least 1

  bool operator==(const TermPosting&) const = default;
};

// Every row of segments_fts holding term (one term as index_terms_of gives
// it), ascending by rowid, into out (whose capacity is reused): true with
// the list, false with out empty when the index is not in a shape this
// reader knows (the caller then asks FTS5), an error when SQLite fails.
// Reads in the caller's read transaction (one of its own when none is
// open), so the list and what else the caller reads agree. Inside a
// transaction that wrote it answers false: FTS5 may hold that
// transaction's latest changes in memory, not yet in the index's records.
// Costs one indexed look-up per piece of the index and then about as much
// as reading the term's records; an index of several pieces also keeps
// beside the connection a buffer as large as the largest list read there.
db::Result<bool> read_term_postings(db::Connection& conn, std::string_view term, std::vector<TermPosting>& out);

// The same rows handed to `each` as they are read (rowid, instances), with
// no list held: a caller that keeps them in a form of its own holds a
// common term's rows once. When the answer is false or an error, `each`
// may have been called for some rows first: the caller drops what it took.
using PostingVisitor = std::function<void(int64_t rowid, uint32_t instances)>;
db::Result<bool> read_term_postings(db::Connection& conn, std::string_view term, const PostingVisitor& each);

// Every row of segments_fts holding the phrase of `terms` (the phrase's
// terms in order, as index_terms_of gives them), ascending by rowid, handed
// to `each` with the token positions where the phrase starts, ascending:
// every p with terms[i] at p + i for each i, overlapping instances
// included. These are FTS5's instances of the phrase in the row (what
// xInstCount and xPhraseFirst give for a query of it alone); one term gives
// read_term_postings's rows, its positions. The answer (true, false, an
// error) and the snapshot read are as read_term_postings's; `each` is
// called only when the answer is true, once the reading is done (inside
// the caller's transaction, when one is open) with no statement of the
// reader's running, so it may use the connection, but not this reader.
// An empty `terms` is an invalid argument. Starts from the rarest term (the
// one whose lists fill the fewest of the index's pages, found with two
// indexed look-ups per term and piece): holds its entries with their
// positions (those of every piece, and the newest once more), then of each
// other term it needs, rarest first, one row's positions at a time,
// reading its pieces newest first and decoding only the entries of rows
// still in the running; what is large is released after the call. The
// terms it needs are those whose characters cover the phrase's at the
// least pages (a trigram at every third character, say): the terms between
// them then match too. So a phrase costs what its rarest term's list
// costs to decode, and a walk of a few others' lists; however common its
// first term is, and however long it is.
using PhraseVisitor = std::function<void(int64_t rowid, std::span<const uint32_t> starts)>;
db::Result<bool> read_phrase_postings(db::Connection& conn, std::span<const std::string> terms,
                                      const PhraseVisitor& each);

// The same, reading on only the rows the caller keeps of those holding the
// rarest term: once that term is read, `choose` is handed the number of its
// rows and a way to visit them (ascending, each with its count of the
// term's instances where the phrase could start, which bounds the
// phrase's), which it need not take, and answers which of them to read on
// (in any order; nullopt: every one). Only those are handed to `each`, as
// the call above hands them; the other terms' entries of the other rows
// are stepped over undecoded, so a few rows of a common phrase cost a walk
// of each other term's list, not a decoding of it. `choose` is called
// while the reader's statements are open: it may run statements of its
// own, but not this reader.
using FirstTermChoice = std::function<std::optional<std::vector<int64_t>>(
    size_t rows, const std::function<void(const PostingVisitor&)>& visit_rows)>;
db::Result<bool> read_phrase_postings(db::Connection& conn, std::span<const std::string> terms,
                                      const FirstTermChoice& choice, const PhraseVisitor& each);

// Every row of segments_fts holding a term that starts with `prefix` (the
// leading bytes of terms as index_terms_of gives them; empty is an invalid
// argument): what FTS5 answers for a query of all such terms joined by
// OR. Handed to `each` in no particular order, a row possibly more than
// once, after the reading is done with none of the reader's statements
// running. TooMany, with no call, once the index's pieces hold more than
// `most` entries of such terms (delete markers included); Unknown, with no
// call, for an index not in a shape this reader knows (the caller then asks
// FTS5). The snapshot read is as read_term_postings's. Costs one indexed
// look-up per piece and the pages that hold the terms' lists.
enum class PrefixRows { Read, TooMany, Unknown };
using RowVisitor = std::function<void(int64_t rowid)>;
db::Result<PrefixRows> read_prefix_rows(db::Connection& conn, std::string_view prefix, size_t most,
                                        const RowVisitor& each);

}  // namespace quil::search
