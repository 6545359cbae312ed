// The user's side of the voice dictionary: entries added and removed by
// hand, calendar names added in bulk, correction suggestions from the
// difference between the local and the polished dictation, and the
// learning of corrections that keep coming back.
//
// One (reading, term) pair is kept once: adding a pair the table already
// holds writes nothing (readings and terms may be encrypted, so the check
// is made on the opened values, not by a SQL constraint). A reading may
// still carry several terms; the formatter keeps the one read last.
//
// The store operations work on a borrowed connection; the command bodies
// lock DbState for their whole run and answer "DB lock: poisoned lock: ..."
// when it is broken.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace quil::voice_dictionary {

// reading, term, source.
using DictionaryEntry = std::tuple<std::string, std::string, std::string>;
// local segment, polished segment.
using SuggestionPair = std::pair<std::string, std::string>;

// Adds (reading, term) with the given source unless that pair is already
// stored; true when a row was written. Errors: the store's.
db::Result<bool> insert_dictionary_pair(db::Connection& conn, std::string_view reading, std::string_view term,
                                        std::string_view source);

// Whether any row, of any user and source, holds exactly this term (read
// opened; a row that cannot be opened does not count). Errors: the store's text.
std::expected<bool, std::string> dictionary_has_term(db::Connection& conn, std::string_view term);

// Adds a row with the term alone: no user, no reading, the given context
// and source. Errors: the store's text.
std::expected<void, std::string> insert_dictionary_term(db::Connection& conn, std::string_view term,
                                                        std::string_view context, std::string_view source);

// The page's entry commands on the shared connection: a broken lock answers
// "DB lock: <lock's text>" (Storage), and every other failure is the
// store's, with its kind.
//
// add_dictionary_entry: source 'auto-suggest'; logs "dictionary
// auto-suggest: added '<reading>' → '<term>'". "Insert failed: {}".
std::expected<void, CommandError> add_dictionary_entry(db::DbState& state, std::string_view reading,
                                                       std::string_view term);

// Removes every row with that reading (none is fine); logs "dictionary:
// deleted entry with reading '<reading>'". "Delete failed: {}".
std::expected<void, CommandError> delete_dictionary_entry(db::DbState& state, std::string_view reading);

// Every row with a non-empty reading, in table order. "Query failed: {}";
// a row that cannot be read as three texts fails the whole list with
// "Row read failed: {}".
std::expected<std::vector<DictionaryEntry>, CommandError> list_dictionary_entries(db::DbState& state);

// Each name trimmed (empty ones skipped) is added with its lower-case form
// as reading and source 'calendar'; a failed or already stored pair is not
// counted. Logs "Level 3: added {n} calendar names to dictionary" when n > 0.
std::expected<uint32_t, CommandError> add_calendar_names_to_dictionary(db::DbState& state,
                                                                       const std::vector<std::string>& names);

// Corrections between the local and the polished text: a greedy alignment
// of the two as sequences of code points that, at each mismatch, looks for
// a resynchronisation over up to 29 characters of surplus on either side,
// else steps over one character of each. Each step is one candidate pair,
// kept when each side is at least two bytes and not only punctuation
// ("、。，．！？"): a surplus (one side empty) never is, so the pairs are the
// single-character substitutions outside ASCII, in the order found,
// duplicates included. Pure; never fails.
std::vector<SuggestionPair> extract_dictionary_suggestions(std::string_view local, std::string_view polished);

// Whether a correction may be learnt: reading and term both at least two
// characters and different. A one-character reading would rewrite that
// character everywhere it occurs.
bool learnable_correction(std::string_view reading, std::string_view term);

}  // namespace quil::voice_dictionary
