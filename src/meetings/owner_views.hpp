// Reads over the meeting records, for features above them that report on
// many meetings at once (the dashboard): counts of the meetings not in the
// trash, their days and weeks, the speakers of their lines and their notes'
// stored action item lists. Meetings in the trash are left out of each.
// Other modules that join a meeting's id, title, date, length or trash mark
// to rows of their own read the view meeting_basics (meetings/schema.cpp).
//
// Thread-safety: none of their own; callers pass a connection they use
// alone. Errors are messages naming the read ("Failed to prepare ...",
// "Failed to query ...", "Row error: ...", "Scalar query failed: ...").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

// Column 0 of the first row of a statement without parameters. Every
// failure, no row included: "Scalar query failed: {}".
std::expected<int64_t, std::string> scalar_i64(db::Connection& conn, std::string_view sql);

// Totals over the meetings not in the trash; this week is the last seven
// days, this month since its first day.
struct LiveMeetingTotals {
  int64_t meetings = 0;
  int64_t duration_sec = 0;
  int64_t this_week = 0;
  int64_t this_month = 0;
};
std::expected<LiveMeetingTotals, std::string> live_meeting_totals(db::Connection& conn);

// (day, meetings) for the last `days` days, oldest first.
std::expected<std::vector<std::pair<std::string, int64_t>>, std::string> live_meetings_per_day(db::Connection& conn,
                                                                                                int64_t days);

// (week as "%Y-W%W", hours recorded) for the last `weeks` weeks, oldest first.
std::expected<std::vector<std::pair<std::string, double>>, std::string> live_recording_hours_per_week(
    db::Connection& conn, int64_t weeks);

// Lines per speaker label over the meetings not in the trash; an encrypted
// label counted under its opened text, an unreadable one left out.
std::expected<std::map<std::string, int64_t>, std::string> live_speaker_line_counts(db::Connection& conn);

// Each stored action item list of the notes of a meeting not in the trash,
// opened; a list stored as something other than text, or one that does not
// open, is skipped.
std::expected<void, std::string> for_each_live_action_items_list(db::Connection& conn,
                                                                 const std::function<void(std::string_view)>& visit);

// A ready meeting not in the trash with its notes' summary, opened.
struct ReadyMeetingSummary {
  std::optional<std::string> title;
  std::string when;                    // the meeting's date as stored, else its creation time
  std::optional<std::string> summary;  // none when the meeting has no notes or no summary
};

// The ready meetings not in the trash whose date (else creation time) lies
// in [start, end), oldest first. Errors: "prepare meetings query failed: ...",
// "row error: ...".
std::expected<std::vector<ReadyMeetingSummary>, std::string> ready_meetings_between(db::Connection& conn,
                                                                                   std::string_view start,
                                                                                   std::string_view end);

}  // namespace quil::meetings
