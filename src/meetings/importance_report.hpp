// The importance history report: a month of meeting-importance decisions
// (final score, the model applied, whether the user overrode it) from
// meeting_importance_history, with their count, how many applied "sonnet"
// and their mean score. Also the title word filter that the recurring-meeting
// learner normalises titles with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::meetings {

struct MonthlyEntry {
  std::string meeting_id;
  float final_score = 0;
  std::string applied_model;  // "sonnet" or "gemini"
  std::string decision_timestamp;  // as stored
  bool user_override = false;
};

struct MonthlyReportRow {
  std::string month;  // as requested
  uint32_t total = 0;
  uint32_t sonnet_applied_count = 0;  // entries whose applied_model is exactly "sonnet"
  float avg_score = 0;  // 32-bit mean of final_score in list order; 0 without entries
  std::vector<MonthlyEntry> entries;  // oldest first
};

// JSON forms, keys in field order. Scores are written in the shortest
// decimal form that reads back as the same 32-bit float (0.1, not
// 0.10000000149011612).
OrderedJson to_json(const MonthlyEntry& entry);
OrderedJson to_json(const MonthlyReportRow& report);

// The decisions whose decision_timestamp falls in month ("YYYY-MM"), as the
// database's strftime('%Y-%m', ...) reads it: a stamp with an offset or "Z"
// counts in its UTC month, a stamp it cannot read in none, and a month not
// written as YYYY-MM matches nothing. A row whose values cannot be read as
// their types (a NULL or text score, a NULL or out-of-range override) is
// left out of the list and every count. Fails with the database error when
// the query cannot be prepared or a row cannot be stepped to.
db::Result<MonthlyReportRow> monthly_report(db::Connection& conn, std::string_view month);

// The report read through a connection of its own to quil.db in the
// resolved application-data folder (created when missing; no schema work),
// so it never waits for the shared connection's lock. The folder argument is
// the application handle's lookup: its error is reported, not the folder.
// Errors: "Failed to resolve app data dir: <e>", "Failed to open DB at
// "<path>": <e>" (the path quoted with backslash escapes) and
// "monthly_report failed: <db error>".
std::expected<MonthlyReportRow, std::string> importance_monthly_report(
    const std::expected<std::filesystem::path, std::string>& app_data_dir, std::string_view month);

// The words of a meeting title worth comparing: the text split at Unicode
// white space (the ideographic space too), without the words made only of
// ASCII digits, "/" and "-" (dates, plain numbers). Kept words stay in order
// as views into title; the caller joins them. Full-width digits are not
// ASCII digits, so "２０２５" is kept.
std::vector<std::string_view> normalise_title(std::string_view title);

namespace cmd {

// Command importance_monthly_report, argument key "month" (string): the
// report as JSON, or one of importance_monthly_report's error texts. Takes
// no lock; runs on the dispatching thread.
CommandResult importance_monthly_report(const std::expected<std::filesystem::path, std::string>& app_data_dir,
                                        std::string_view month);

}  // namespace cmd
}  // namespace quil::meetings
