// Text replacements: the user's list of rules, each a trigger phrase and the
// text that replaces it, kept in the table replacements. This module only
// keeps the list; preserve_case is stored and returned as given.
//
// Operations take a connection their caller already holds and are not
// thread-safe on their own; the commands borrow DbState for one call.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::replacements {

struct Replacement {
  int64_t id = 0;
  std::string trigger_phrase;
  std::string replacement_text;
  bool preserve_case = true;
  std::string created_at;  // as stored: SQLite's "YYYY-MM-DD HH:MM:SS" UTC text
};

// The JSON form: keys id, trigger_phrase, replacement_text, preserve_case
// (boolean), created_at, in that order.
OrderedJson to_json(const Replacement& replacement);

// The number of built-in brand-name rules seed_default_replacements writes.
inline constexpr int kDefaultReplacementCount = 33;

// Creates the table when missing. Error: "Failed to create replacements
// table: <db error>" (start-up treats it as fatal).
std::expected<void, std::string> create_replacements_table(db::Connection& conn);

// Every rule, newest first (by created_at, then by id, so rules added within
// the same second also list the latest first). Errors: "Failed to prepare
// replacements query: <db error>"; "Failed to read replacement row: <error>"
// when a row cannot be read (for example a NULL created_at), which fails
// the whole list.
std::expected<std::vector<Replacement>, std::string> get_all_replacements(db::Connection& conn);

// Inserts one rule with both texts exactly as given (not trimmed, not
// checked) and answers its id. Triggers are unique and compared exactly, so
// a trigger differing only in letter case is another trigger. Error:
// "Failed to add replacement: <db error>" (a trigger that exists already
// fails on UNIQUE and changes nothing).
std::expected<int64_t, std::string> add_replacement_entry(db::Connection& conn, std::string_view trigger,
                                                          std::string_view replacement);

// Deletes the rule with that id. Errors: "Failed to delete replacement:
// <db error>"; "Replacement with id <id> not found" when no row went.
std::expected<void, std::string> delete_replacement_entry(db::Connection& conn, int64_t id);

// Fills the table with the 33 built-in brand-name rules (katakana form to
// the usual written form) when it holds no row; a table with any row is
// left as it is, so deleted built-in rules stay deleted until the table is
// emptied. Every rule is tried even when one fails; a trigger that exists
// is skipped. Logs "seeded 33 default brand name replacements" when all went
// in. Error: "<n> of 33 default replacements failed: <first db error>".
std::expected<void, std::string> seed_default_replacements(db::Connection& conn);

}  // namespace quil::replacements

// Page commands. Each locks the shared connection for its one operation; a
// broken lock answers "Lock error: poisoned lock: another task failed inside".
namespace quil::replacements::cmd {

// get_replacements (no arguments): the array of every rule's JSON form,
// newest first, or get_all_replacements's error.
CommandResult get_replacements(db::DbState& state);

// add_replacement (arguments trigger, replacement: text): the new id as a
// JSON integer, or add_replacement_entry's error.
CommandResult add_replacement(db::DbState& state, std::string_view trigger, std::string_view replacement);

// delete_replacement (argument id: integer): null, or
// delete_replacement_entry's error.
CommandResult delete_replacement(db::DbState& state, int64_t id);

}  // namespace quil::replacements::cmd
