// A search hit's excerpt made in memory, byte for byte as FTS5's snippet()
// makes it for the transcript index.
//
// Asking FTS5 for one row's snippet ("... MATCH ?1 AND rowid = ?2") opens
// every query token's postings in every piece of the index: a tenth of a
// millisecond or more a row on a large index. A search that already knows
// where its phrases occur in a row's text has all snippet() needs, so
// trigram_snippet answers from the text and those places alone, the way
// SQLite 3.40's snippet() does: the text cut into tokens by FTS5's own
// trigram tokenizer, with the byte offsets it reports (which follow the
// folded text, so a character whose folded form is shorter or longer moves
// the highlight's end), the window of `tokens` tokens that scores best (a
// thousand points per distinct phrase inside, one per further instance, a
// bonus for a window starting a sentence after '.' or ':'), overlapping
// instances highlighted as one, an ellipsis at either end where the text
// goes on, and FTS5's quirks: a highlight starting one or two tokens after
// the one before it ends is preceded by the rest of the text once more, a
// window of one token at the text's start highlights every instance, a NUL
// ends the text.
//
// The one difference: where the tokenizer's offsets run past the text's
// end (its last characters fold to longer UTF-8, as bytes that are not
// UTF-8 do), FTS5 copies whatever memory follows the text; this copies
// nothing from there.
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::search {

// One instance of a query phrase in a row's text, as FTS5's xInst reports
// it: the phrase's index in the query and the position of its first token.
struct PhraseInstance {
  int phrase;
  int token;

  bool operator==(const PhraseInstance&) const = default;
};

// What snippet(tbl, 0, open, close, ellipsis, tokens) answers for a row of
// a one-column FTS5 table with tokenize='trigram' (default options) whose
// text is `text` and whose phrase instances are `instances`, in xInst's
// order (ascending token; phrases at one token in query order), where
// phrase i of the query has phrase_tokens[i] tokens.
//
// With no instances the answer is what FTS5 gives for a row it reads
// without a match (WHERE rowid = ?): it then takes the row as having no
// tokens, so the whole text comes back unless `tokens` is negative (an
// ellipsis alone). open, close, ellipsis and the text are read as SQLite
// reads C strings: each up to its first NUL byte.
//
// Fails with an InvalidArgument error, making no excerpt, when an instance
// names a phrase that is not in phrase_tokens, has a phrase of no tokens,
// runs past the text's tokens, or comes before the one listed ahead of it;
// with SQLite's error when FTS5 or its tokenizer is not available.
// Costs one tokenizing pass over the text and a look at each instance's
// neighbours; reads nothing from the database.
db::Result<std::string> trigram_snippet(db::Connection& conn, std::string_view text,
                                        std::span<const PhraseInstance> instances,
                                        std::span<const int> phrase_tokens, std::string_view open,
                                        std::string_view close, std::string_view ellipsis, int tokens);

}  // namespace quil::search
