// The custom dictionary: the user's spellings of names and terms that
// speech recognition tends to get wrong, kept in the table `dictionary`
// (created with the base schema). Entries made here carry no owner and the
// source 'manual'; other features add entries of their own sources to the
// same table. Store operations work on a borrowed connection; the command
// bodies lock DbState for one operation each.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "voice_dictionary/dictionary_terms.hpp"

namespace quil::asr {

// The rows themselves belong to the voice dictionary.
using voice_dictionary::DictionaryTerm;
using voice_dictionary::delete_term;
using voice_dictionary::get_terms;
using voice_dictionary::insert_term;
using voice_dictionary::readable_terms_of_user;

// {"id", "user_id", "term", "reading", "context", "source", "created_at"}.
OrderedJson to_json(const DictionaryTerm& term);

namespace cmd {
// add_dictionary_term: the new id. The term is stored as given.
CommandResult add_dictionary_term(db::DbState& state, std::string term, std::optional<std::string> reading,
                                  std::optional<std::string> context);
// get_dictionary_terms: every entry without an owner, newest first.
CommandResult get_dictionary_terms(db::DbState& state);
// remove_dictionary_term: null.
CommandResult remove_dictionary_term(db::DbState& state, int64_t id);
}  // namespace cmd

}  // namespace quil::asr
