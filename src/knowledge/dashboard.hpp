// The dashboard's statistics over the meeting store, computed on demand
// with plain SQL on a borrowed connection (the commands hold the DbState
// lock for the whole computation); nothing is cached or written.
//
// Meetings in the trash count nowhere, except through their entities'
// mentions in the topics. Dates follow the store's text:
// - a window of N days is "date >= date('now', '-N days')" (today and the
//   N days before it, no upper bound; a negative N gives an empty window);
// - a meeting's day is date(date), its week strftime('%Y-W%W', date)
//   (week 01 begins on the year's first Monday, the days before are 00).
// A meeting in a window whose date the store cannot read as a date fails
// the per-day or per-week statistic ("Row error: ..."); a notes row whose
// action items cannot be read is skipped.
//
// Speaker labels are read opened, so encrypted transcripts are counted by
// name, never by ciphertext.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/read_connection.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::knowledge {

// The connection the dashboard's figures are read on, beside the shared
// one: a report over a large library reads for a tenth of a second or more,
// and no store command should wait behind it.
class ReportConnection : public db::ReadConnection {
 public:
  using db::ReadConnection::ReadConnection;
};

using LabelCount = std::pair<std::string, int64_t>;
using LabelHours = std::pair<std::string, double>;

struct AnalyticsReport {
  int64_t total_meetings = 0;
  int64_t total_duration_min = 0;  // total seconds / 60, truncated
  int64_t meetings_this_week = 0;  // window of 7 days
  int64_t meetings_this_month = 0;  // since the first day of the UTC month
  double avg_duration_min = 0;     // total seconds / meetings / 60.0; 0 without meetings
  std::vector<LabelCount> top_participants;  // segments per speaker label, at most 10
  std::vector<LabelCount> meetings_by_day;   // window of 30 days
  int64_t action_items_total = 0;
  int64_t action_items_completed = 0;
  double completion_rate = 0;  // completed / total, 0 to 1; 0 without items
};

struct MeetingTrends {
  std::vector<LabelCount> meetings_per_day;
  std::vector<LabelHours> recording_hours_per_week;
  std::vector<LabelCount> most_discussed_topics;
};

// Keys in the order of the fields above; pairs as [label, value].
OrderedJson to_json(const AnalyticsReport& report);
OrderedJson to_json(const MeetingTrends& trends);

// Column 0 of the first row of a statement without parameters. Every
// failure, no row included: "Scalar query failed: {}".
std::expected<int64_t, std::string> query_scalar_i64(db::Connection& conn, std::string_view sql);

class MeetingAnalytics {
 public:
  explicit MeetingAnalytics(db::Connection& conn) : conn_(conn) {}

  // (day, meetings) over the window of `days` days, by day ascending.
  // "Failed to prepare meetings_per_day: {}", "Failed to query
  // meetings_per_day: {}", "Row error: {}".
  std::expected<std::vector<LabelCount>, std::string> query_meetings_per_day(int64_t days);
  // (week, recorded hours) over the window of 7 x `weeks` days, by week
  // ascending; errors as above with recording_hours_per_week.
  std::expected<std::vector<LabelHours>, std::string> query_recording_hours_per_week(int64_t weeks);
  // (speaker label, segments), most first, at most 10; empty labels left
  // out; equal counts by label. Errors as above with top_participants.
  std::expected<std::vector<LabelCount>, std::string> query_top_participants();
  // (entity name, mentions) of entities with mentions, most first, at most
  // limit; equal counts by name. Errors as above with most_discussed_topics.
  std::expected<std::vector<LabelCount>, std::string> query_most_discussed_topics(uint32_t limit);
  // (items, items whose "done" is true) over the stored notes. "Failed to
  // prepare action_items query: {}", "Failed to query action_items: {}".
  std::expected<std::pair<int64_t, int64_t>, std::string> count_action_items();

  // The whole report; the first failing statistic's error.
  std::expected<AnalyticsReport, std::string> generate_report_from_conn();
  // The three trends in order; the first failing one's error.
  std::expected<MeetingTrends, std::string> meeting_trends(int64_t days, int64_t weeks, uint32_t topic_limit);

 private:
  db::Connection& conn_;
};

}  // namespace quil::knowledge
