// The weekly digest's content and schedule: the week's finished meetings
// (status "ready", not in the trash, dated from Monday to today) and the
// open action items (meetings in the trash left out), as plain text for
// chat and as an HTML e-mail with the same text as its alternative.
//
// "Now" is the machine's local wall-clock time in a time zone the caller
// gives; the week window and the items' overdue mark use the local date.
// Everything here reads through the connection it is given and keeps no
// state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "db/sqlite.hpp"

namespace date {
class time_zone;
}

namespace quil::weekly_digest {

inline constexpr size_t kMostListedActions = 15;

struct DigestMeeting {
  std::string title;
  std::string date;     // the meeting's date as stored, else its creation time
  std::string summary;  // the summary's first non-blank line, untrimmed; empty when none
};

struct DigestActionItem {
  std::string task;
  std::string assignee;  // empty when nobody is named
  std::optional<std::string> deadline;
  bool overdue = false;  // the deadline sorts before today's local date
};

// Whether a channel is due at now: enabled, on the weekday (0 = Monday)
// from the hour, and not delivered since that day's hour:00 local time
// (last: seconds since 1970). An hour:00 that the clock skips is never
// due; one that occurs twice counts from its earlier instant.
bool should_send_digest_at(bool enabled, std::chrono::system_clock::time_point now, const date::time_zone& zone,
                           std::optional<int64_t> last, int64_t weekday, int64_t hour);

date::year_month_day monday_of_week(date::year_month_day day);

// The local date of now in the zone.
date::year_month_day local_day(std::chrono::system_clock::time_point now, const date::time_zone& zone);

// The finished meetings with start <= date < end (texts compared as text),
// oldest first, without those whose title matches the user's sensitive
// pattern (integrations/slack_sensitive.hpp): they never leave the machine.
// Errors: "prepare meetings query failed: ", "query meetings
// failed: ", "row error: " with the db error.
std::expected<std::vector<DigestMeeting>, std::string> load_week_meetings(db::Connection& conn, std::string_view start,
                                                                          std::string_view end);

// The open items, deadlines first (earliest first), overdue against today
// ("%Y-%m-%d"), without the items of meetings whose title is sensitive.
// Error: "row error: <listing error>".
std::expected<std::vector<DigestActionItem>, std::string> load_incomplete_actions(db::Connection& conn,
                                                                                  std::string_view today);

// The plain-text digest; none when there are no meetings.
std::optional<std::string> format_digest(date::year_month_day monday, date::year_month_day today,
                                         const std::vector<DigestMeeting>& meetings,
                                         const std::vector<DigestActionItem>& actions);

// The HTML digest, every stored text escaped; none when there are no meetings.
std::optional<std::string> render_weekly_digest_html(date::year_month_day monday, date::year_month_day today,
                                                     const std::vector<DigestMeeting>& meetings,
                                                     const std::vector<DigestActionItem>& actions);


// Text for a Slack message: "&", "<" and ">" as "&amp;", "&lt;", "&gt;",
// so no text from a meeting can mention everyone (<!channel>) or make links.
std::string escape_slack(std::string_view text);

}  // namespace quil::weekly_digest
