// Custom instructions: one free text in which the user writes style
// preferences for the formatting of voice input, kept as the preferences row
// "custom_instructions" and read and replaced as a whole. The row's value is
// the text as a JSON string; it is not one of the user settings.
//
// Operations take a connection their caller already holds; the commands
// borrow DbState for their one statement.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::instructions {

// The preferences key that holds the text.
inline constexpr std::string_view kInstructionsKey = "custom_instructions";

// The saved text; "" before anything is saved. A stored value that is not a
// JSON string (for example plain text written by hand) is returned as it
// stands. Error: "Failed to get custom instructions: <db error>", also when
// the value is NULL or not text.
std::expected<std::string, std::string> get_custom_instructions(db::Connection& conn);

// Replaces the text, exactly as given (not trimmed, not length-checked, not
// audited). Errors: "Failed to serialize instructions: <error>" when the
// text is not valid UTF-8 (nothing is written); "Failed to save custom
// instructions: <db error>".
std::expected<void, std::string> set_custom_instructions(db::Connection& conn, std::string_view text);

}  // namespace quil::instructions

// Page commands. A broken lock answers "Lock error: poisoned lock: another
// task failed inside".
namespace quil::instructions::cmd {

// get_instructions (no arguments): the text as a JSON string.
CommandResult get_instructions(db::DbState& state);

// set_instructions (argument instructions: text): null.
CommandResult set_instructions(db::DbState& state, std::string_view instructions);

}  // namespace quil::instructions::cmd
