#include "knowledge/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "meetings/owner_views.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"

namespace quil::knowledge {
namespace {

constexpr int64_t kReportDays = 30;
constexpr size_t kTopParticipants = 10;

// (items, done items) of one stored list, read leniently: of each item only
// "task" (text or null) and "done" (boolean or null) are looked at. A list
// that is not an array of such objects is not counted at all.
std::optional<std::pair<int64_t, int64_t>> count_list(std::string_view text) {
  util::JsonReader r(text);
  if (!r.begin_array()) return std::nullopt;
  std::pair<int64_t, int64_t> counts{0, 0};
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!r.begin_object()) return std::nullopt;
    bool seen_task = false;
    bool seen_done = false;
    bool done = false;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::nullopt;
      if (!*key) break;
      if (!r.colon()) return std::nullopt;
      if (**key == "task") {
        if (std::exchange(seen_task, true) || !r.read_optional_string()) return std::nullopt;
      } else if (**key == "done") {
        auto value = r.read_optional_bool();
        if (std::exchange(seen_done, true) || !value) return std::nullopt;
        done = value->value_or(false);
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
    if (!r.end_object()) return std::nullopt;
    ++counts.first;
    if (done) ++counts.second;
  }
  if (!r.end_array() || !r.finish()) return std::nullopt;
  return counts;
}

template <class T>
OrderedJson pairs_json(const std::vector<std::pair<std::string, T>>& pairs) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [label, value] : pairs) out.push_back(OrderedJson::array({label, value}));
  return out;
}

}  // namespace

OrderedJson to_json(const AnalyticsReport& r) {
  OrderedJson out = QUIL_JSON_FIELDS(r, total_meetings, total_duration_min, meetings_this_week, meetings_this_month,
                                     avg_duration_min);
  out["top_participants"] = pairs_json(r.top_participants);
  out["meetings_by_day"] = pairs_json(r.meetings_by_day);
  QUIL_JSON_ADD_FIELDS(out, r, action_items_total, action_items_completed, completion_rate);
  return out;
}

OrderedJson to_json(const MeetingTrends& t) {
  OrderedJson out;
  out["meetings_per_day"] = pairs_json(t.meetings_per_day);
  out["recording_hours_per_week"] = pairs_json(t.recording_hours_per_week);
  out["most_discussed_topics"] = pairs_json(t.most_discussed_topics);
  return out;
}

std::expected<int64_t, std::string> query_scalar_i64(db::Connection& conn, std::string_view sql) {
  return meetings::scalar_i64(conn, sql);
}

std::expected<std::vector<LabelCount>, std::string> MeetingAnalytics::query_meetings_per_day(int64_t days) {
  return meetings::live_meetings_per_day(conn_, days);
}

std::expected<std::vector<LabelHours>, std::string> MeetingAnalytics::query_recording_hours_per_week(int64_t weeks) {
  return meetings::live_recording_hours_per_week(conn_, weeks);
}

std::expected<std::vector<LabelCount>, std::string> MeetingAnalytics::query_top_participants() {
  auto by_label = meetings::live_speaker_line_counts(conn_);
  if (!by_label) return std::unexpected(by_label.error());
  std::vector<LabelCount> top(by_label->begin(), by_label->end());
  std::ranges::stable_sort(top, [](const LabelCount& a, const LabelCount& b) { return a.second > b.second; });
  if (top.size() > kTopParticipants) top.resize(kTopParticipants);
  return top;
}

std::expected<std::vector<LabelCount>, std::string> MeetingAnalytics::query_most_discussed_topics(uint32_t limit) {
  auto stmt = conn_.prepare(
      "SELECT e.name, COUNT(em.id) AS mentions FROM entities e "
      "JOIN entity_mentions em ON em.entity_id = e.id "
      "GROUP BY e.id ORDER BY mentions DESC, e.name ASC LIMIT ?1");
  if (!stmt) return std::unexpected("Failed to prepare most_discussed_topics: " + stmt.error().message());
  stmt->bind(1, static_cast<int64_t>(limit));
  std::vector<LabelCount> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected("Failed to query most_discussed_topics: " + more.error().message());
    if (!*more) return rows;
    db::RowReader r(*stmt);
    std::string label = r.text(0);
    const int64_t mentions = r.integer(1);
    if (r.failed()) return std::unexpected("Row error: " + r.error().message());
    rows.emplace_back(std::move(label), mentions);
  }
}

std::expected<std::pair<int64_t, int64_t>, std::string> MeetingAnalytics::count_action_items() {
  std::pair<int64_t, int64_t> totals{0, 0};
  auto read = meetings::for_each_live_action_items_list(conn_, [&](std::string_view list) {
    if (auto counts = count_list(list)) {
      totals.first += counts->first;
      totals.second += counts->second;
    }
  });
  if (!read) return std::unexpected(read.error());
  return totals;
}

std::expected<AnalyticsReport, std::string> MeetingAnalytics::generate_report_from_conn() {
  AnalyticsReport r;
  auto totals = meetings::live_meeting_totals(conn_);
  if (!totals) return std::unexpected(totals.error());
  r.total_meetings = totals->meetings;
  r.meetings_this_week = totals->this_week;
  r.meetings_this_month = totals->this_month;
  const int64_t total_seconds = totals->duration_sec;
  auto top = query_top_participants();
  if (!top) return std::unexpected(top.error());
  r.top_participants = std::move(*top);
  auto by_day = query_meetings_per_day(kReportDays);
  if (!by_day) return std::unexpected(by_day.error());
  r.meetings_by_day = std::move(*by_day);
  auto items = count_action_items();
  if (!items) return std::unexpected(items.error());
  r.action_items_total = items->first;
  r.action_items_completed = items->second;
  r.total_duration_min = total_seconds / 60;
  if (r.total_meetings > 0) {
    r.avg_duration_min = static_cast<double>(total_seconds) / static_cast<double>(r.total_meetings) / 60.0;
  }
  if (r.action_items_total > 0) {
    r.completion_rate = static_cast<double>(r.action_items_completed) / static_cast<double>(r.action_items_total);
  }
  return r;
}

std::expected<MeetingTrends, std::string> MeetingAnalytics::meeting_trends(int64_t days, int64_t weeks,
                                                                         uint32_t topic_limit) {
  MeetingTrends t;
  auto per_day = query_meetings_per_day(days);
  if (!per_day) return std::unexpected(per_day.error());
  t.meetings_per_day = std::move(*per_day);
  auto hours = query_recording_hours_per_week(weeks);
  if (!hours) return std::unexpected(hours.error());
  t.recording_hours_per_week = std::move(*hours);
  auto topics = query_most_discussed_topics(topic_limit);
  if (!topics) return std::unexpected(topics.error());
  t.most_discussed_topics = std::move(*topics);
  return t;
}

}  // namespace quil::knowledge
