// The custom dictionary's rows as speech recognition and its settings page
// use them: the user's spellings of names and terms, term and reading
// possibly encrypted. Entries made by hand carry no owner and the source
// 'manual'; other features add entries of their own sources to the same
// table. Everything works on a borrowed connection the caller holds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace quil::voice_dictionary {

// One row of `dictionary`.
struct DictionaryTerm {
  std::optional<int64_t> id;  // none for a record not yet stored
  std::optional<std::string> user_id;
  std::string term;
  std::optional<std::string> reading;
  std::optional<std::string> context;
  std::string source = "manual";
  std::string created_at;  // "YYYY-MM-DD HH:MM:SS" as stored; empty before

  bool operator==(const DictionaryTerm&) const = default;
};

// Inserts user_id, term, reading, context and source; the new row id.
// "Failed to insert dictionary term: {}". Store failures carry the store's
// kind (db::error_kind).
std::expected<int64_t, CommandError> insert_term(db::Connection& conn, const DictionaryTerm& term);

// Without an owner the rows whose user_id is NULL, else that owner's rows;
// newest first. "Failed to prepare query: {}", "Failed to query
// dictionary: {}", "Failed to read row: {}".
std::expected<std::vector<DictionaryTerm>, CommandError> get_terms(db::Connection& conn,
                                                                   const std::optional<std::string>& owner);

// "Failed to delete dictionary term: {}", "No dictionary term found with id
// {}" (NotFound).
std::expected<void, CommandError> delete_term(db::Connection& conn, int64_t id);

// The owner's rows in table order with term, reading and context in clear
// (the other fields left unset); a row whose term is NULL or not text, or
// cannot be opened, is left out. A failed read ends the list (a statement
// that cannot be prepared gives none).
std::vector<DictionaryTerm> readable_terms_of_user(db::Connection& conn, std::string_view user_id);

}  // namespace quil::voice_dictionary
