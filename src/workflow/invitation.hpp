// The calendar invitation card: an iCalendar file (RFC 5545) holding one
// event, the follow-up of a stored meeting a week after it, 10:00 to 10:30
// on the user's local clock, titled "<meeting title> (次回)". The page copies
// the text to the clipboard; nothing is stored, sent or put in a calendar.
//
// The file has CR LF line ends. Text values (the title in SUMMARY, the
// meeting id in UID) are escaped as the RFC says (backslash, semicolon and
// comma with a backslash, a line break as \n, other control characters
// dropped) and lines longer than 75 octets are folded, never inside a UTF-8
// character, so no title can end a line early or add a property. The times
// are written in UTC (…Z): the instant of local 10:00 that day, so a user in
// Tokyo sees 10:00 whatever calendar imports it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::workflow {

// A meeting's stored date as a local calendar date: an RFC 3339 time stamp
// is converted to the local time zone first; otherwise the whole text must
// be year-month-day ("2025-05-13"). Errors (the second reading's):
// "premature end of input", "input contains invalid characters", "trailing
// input", "input is out of range".
std::expected<std::chrono::year_month_day, std::string> parse_meeting_date(std::string_view text);

// A text value as iCalendar writes it (the escapes above).
std::string ics_escape_text(std::string_view text);
// line folded at 75 octets with CR LF and one space, as RFC 5545 folds
// content lines; the result ends with CR LF.
std::string ics_fold_line(std::string_view line);

// The file of the follow-up event. now stamps DTSTAMP. Errors: "Failed to
// parse meeting date '<date>': <why>", and "Meeting date is too late for a
// follow-up: <date>" past the year 9999.
std::expected<std::string, std::string> build_followup_ics(std::string_view meeting_id, std::string_view title,
                                                           std::string_view date_text,
                                                           std::chrono::system_clock::time_point now);

// workflow_build_ics: the file for the stored meeting (its title, else
// "次回 MTG"; its date, else today). Errors: "DB lock poisoned: <lock>",
// "Meeting not found: <db>" (kind NotFound), and build_followup_ics's.
CommandResult workflow_build_ics(db::DbState& state, std::string_view meeting_id);

}  // namespace quil::workflow
