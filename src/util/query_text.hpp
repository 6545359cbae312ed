// Free text a user typed as a search query or a question: how long it may
// be, and how it reaches a full-text index without ever being read as
// index syntax.
//
// Every command that takes such text refuses it over kMaxQueryChars before
// it touches the store, a service or a model: a query of megabytes held the
// store for seconds to minutes and nobody types one.
//
// The terms of a query are its runs between Unicode white space (U+3000
// included). A run that opens with a double quote and whose closing quote
// ends a later run (or the same one) is one phrase of the text between the
// quotes, white space included, "" inside standing for one quote (the
// index's own rule); every other run is taken literally, characters such as
// ? * - : ( ) ^ and operator words like OR or NEAR included. Repeated terms
// count once, and only the first kMaxQueryTerms distinct ones are used, so
// the work of one query is bounded however many words it holds.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error_kind.hpp"

namespace quil::util {

// The longest query or question served, in characters (code points).
inline constexpr size_t kMaxQueryChars = 1000;

// The most distinct terms of one query that reach an index or a filter.
inline constexpr size_t kMaxQueryTerms = 32;

// Nothing when the text has at most kMaxQueryChars characters, otherwise
// "Search query too long: {n} characters, at most 1000 are accepted"
// (InvalidInput).
std::expected<void, CommandError> check_query_length(std::string_view query);

// The distinct terms of the query in their order, at most kMaxQueryTerms;
// each is the text it matches literally (a phrase without its quotes, a
// written "" as an empty term, which matches nothing).
std::vector<std::string> query_terms(std::string_view query);

// The text as one full-text string: in double quotes, inner ones doubled.
std::string fts_string(std::string_view text);

// The query as a full-text expression that every term must match
// literally: each term of query_terms as an fts_string, joined by spaces.
// "" for a blank query.
std::string fts_match_all(std::string_view query);

}  // namespace quil::util
