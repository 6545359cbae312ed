#include "knowledge/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "db/protected_text.hpp"
#include "util/json_reader.hpp"

namespace quil::knowledge {
namespace {

constexpr int64_t kReportDays = 30;
constexpr size_t kTopParticipants = 10;

// The errors of one grouped statistic.
struct StatNames {
  std::string_view name;
  std::string prepare_error(const db::DbError& e) const {
    return fmt::format("Failed to prepare {}: {}", name, e.message());
  }
  std::string query_error(const db::DbError& e) const {
    return fmt::format("Failed to query {}: {}", name, e.message());
  }
};

std::string row_error(const db::DbError& e) { return "Row error: " + e.message(); }

// Rows of (text label, value) of a statement with at most one integer
// parameter; a label or value of another type ends it with "Row error: ...".
template <class Value>
std::expected<std::vector<std::pair<std::string, Value>>, std::string> labelled_rows(db::Connection& conn,
                                                                                    StatNames names,
                                                                                    std::string_view sql,
                                                                                    std::optional<int64_t> param) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(names.prepare_error(stmt.error()));
  if (param) stmt->bind(1, *param);
  std::vector<std::pair<std::string, Value>> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(names.query_error(more.error()));
    if (!*more) break;
    db::RowReader r(*stmt);
    std::string label = r.text(0);
    Value value{};
    if constexpr (std::is_same_v<Value, double>) {
      value = r.real(1);
    } else {
      value = r.integer(1);
    }
    if (r.failed()) return std::unexpected(row_error(r.error()));
    rows.emplace_back(std::move(label), value);
  }
  return rows;
}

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

std::expected<void, std::string> take(std::expected<int64_t, std::string> value, int64_t& into) {
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

template <class T>
OrderedJson pairs_json(const std::vector<std::pair<std::string, T>>& pairs) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [label, value] : pairs) out.push_back(OrderedJson::array({label, value}));
  return out;
}

}  // namespace

OrderedJson to_json(const AnalyticsReport& r) {
  OrderedJson out;
  out["total_meetings"] = r.total_meetings;
  out["total_duration_min"] = r.total_duration_min;
  out["meetings_this_week"] = r.meetings_this_week;
  out["meetings_this_month"] = r.meetings_this_month;
  out["avg_duration_min"] = r.avg_duration_min;
  out["top_participants"] = pairs_json(r.top_participants);
  out["meetings_by_day"] = pairs_json(r.meetings_by_day);
  out["action_items_total"] = r.action_items_total;
  out["action_items_completed"] = r.action_items_completed;
  out["completion_rate"] = r.completion_rate;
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
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected("Scalar query failed: " + stmt.error().message());
  auto row = stmt->step();
  if (!row) return std::unexpected("Scalar query failed: " + row.error().message());
  if (!*row) return std::unexpected(std::string("Scalar query failed: Query returned no rows"));
  db::RowReader r(*stmt);
  const int64_t value = r.integer(0);
  if (r.failed()) return std::unexpected("Scalar query failed: " + r.error().message());
  return value;
}

std::expected<std::vector<LabelCount>, std::string> MeetingAnalytics::query_meetings_per_day(int64_t days) {
  return labelled_rows<int64_t>(conn_, {"meetings_per_day"},
                                "SELECT date(date) AS day, COUNT(*) FROM meetings "
                                "WHERE deleted_at IS NULL AND date >= date('now', '-' || ?1 || ' days') "
                                "GROUP BY day ORDER BY day ASC",
                                days);
}

std::expected<std::vector<LabelHours>, std::string> MeetingAnalytics::query_recording_hours_per_week(int64_t weeks) {
  return labelled_rows<double>(conn_, {"recording_hours_per_week"},
                               "SELECT strftime('%Y-W%W', date) AS week, COALESCE(SUM(duration_sec), 0) / 3600.0 "
                               "FROM meetings WHERE deleted_at IS NULL AND date >= date('now', '-' || (?1 * 7) || ' days') "
                               "GROUP BY week ORDER BY week ASC",
                               weeks);
}

// Every line's stored label is counted from the speaker index alone (no
// transcript row is read); the lines of trashed meetings and of no meeting
// are then taken off. An encrypted label is stored as a ciphertext unique
// to its line, so it forms a group of one: such groups are looked up and,
// when their line is encrypted, counted under the opened label instead.
std::expected<std::vector<LabelCount>, std::string> MeetingAnalytics::query_top_participants() {
  const StatNames names{"top_participants"};
  // Each label found by a seek past the previous one, then counted over its
  // stretch of the index: cheaper than grouping every entry when the labels
  // are few, as the people of meetings are.
  auto all = labelled_rows<int64_t>(
      conn_, names,
      "WITH RECURSIVE label(s) AS ("
      "SELECT MIN(speaker) FROM segments WHERE speaker > '' UNION ALL "
      "SELECT (SELECT MIN(speaker) FROM segments WHERE speaker > label.s) FROM label WHERE label.s IS NOT NULL) "
      "SELECT s, (SELECT COUNT(*) FROM segments WHERE speaker = label.s) FROM label WHERE s IS NOT NULL",
      std::nullopt);
  if (!all) return all;
  auto left_out = labelled_rows<int64_t>(
      conn_, names,
      "SELECT s.speaker, COUNT(*) FROM segments s WHERE s.speaker IS NOT NULL AND s.speaker <> '' AND "
      "(s.meeting_id IS NULL OR s.meeting_id IN (SELECT id FROM meetings WHERE deleted_at IS NOT NULL)) "
      "GROUP BY s.speaker",
      std::nullopt);
  if (!left_out) return left_out;
  std::map<std::string, int64_t> by_label(all->begin(), all->end());
  for (const auto& [label, count] : *left_out) {
    auto it = by_label.find(label);
    if (it != by_label.end() && (it->second -= count) <= 0) by_label.erase(it);
  }
  const db::ProtectedText speaker(conn_, db::ProtectedColumn::SegmentSpeaker);
  if (speaker.has_nonce_column()) {
    auto stmt = conn_.prepare(fmt::format(
        "SELECT s.{0} FROM segments s JOIN meetings m ON m.id = s.meeting_id "
        "WHERE s.speaker = ?1 AND s.{0} IS NOT NULL AND m.deleted_at IS NULL",
        speaker.nonce_column()));
    if (!stmt) return std::unexpected(names.prepare_error(stmt.error()));
    std::vector<std::string> singles;
    for (const auto& [label, count] : by_label) {
      if (count == 1) singles.push_back(label);
    }
    std::map<std::string, int64_t> opened;
    for (const std::string& stored : singles) {
      stmt->reset();
      stmt->bind(1, stored);
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(names.query_error(more.error()));
        if (!*more) break;
        by_label.erase(stored);
        auto label = speaker.open(stored, stmt->column_opt_text(0));
        if (label && !label->empty() && *label != db::kUnreadableText) ++opened[*label];
      }
    }
    for (const auto& [label, count] : opened) by_label[label] += count;
  }
  std::vector<LabelCount> top(by_label.begin(), by_label.end());
  std::ranges::stable_sort(top, [](const LabelCount& a, const LabelCount& b) { return a.second > b.second; });
  if (top.size() > kTopParticipants) top.resize(kTopParticipants);
  return top;
}

std::expected<std::vector<LabelCount>, std::string> MeetingAnalytics::query_most_discussed_topics(uint32_t limit) {
  return labelled_rows<int64_t>(conn_, {"most_discussed_topics"},
                                "SELECT e.name, COUNT(em.id) AS mentions FROM entities e "
                                "JOIN entity_mentions em ON em.entity_id = e.id "
                                "GROUP BY e.id ORDER BY mentions DESC, e.name ASC LIMIT ?1",
                                static_cast<int64_t>(limit));
}

std::expected<std::pair<int64_t, int64_t>, std::string> MeetingAnalytics::count_action_items() {
  const db::ProtectedText items(conn_, db::ProtectedColumn::NotesActionItems);
  auto stmt = conn_.prepare(fmt::format(
      "SELECT n.action_items, {} FROM notes n JOIN meetings m ON m.id = n.meeting_id "
      "WHERE n.action_items IS NOT NULL AND m.deleted_at IS NULL",
      items.nonce_or_null()));
  if (!stmt) return std::unexpected("Failed to prepare action_items query: " + stmt.error().message());
  std::pair<int64_t, int64_t> totals{0, 0};
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected("Failed to query action_items: " + more.error().message());
    if (!*more) break;
    if (stmt->column_type(0) != 3 /* SQLITE_TEXT */) continue;
    std::optional<std::pair<int64_t, int64_t>> counts;
    if (stmt->is_null(1)) {
      counts = count_list(stmt->column_view(0));
    } else if (auto opened = items.open(stmt->column_text(0), stmt->column_opt_text(1))) {
      counts = count_list(*opened);
    }
    if (!counts) continue;
    totals.first += counts->first;
    totals.second += counts->second;
  }
  return totals;
}

std::expected<AnalyticsReport, std::string> MeetingAnalytics::generate_report_from_conn() {
  AnalyticsReport r;
  int64_t total_seconds = 0;
  for (auto done : {
           take(query_scalar_i64(conn_, "SELECT COUNT(*) FROM meetings WHERE deleted_at IS NULL"), r.total_meetings),
           take(query_scalar_i64(conn_, "SELECT COALESCE(SUM(duration_sec), 0) FROM meetings WHERE deleted_at IS NULL"),
                total_seconds),
           take(query_scalar_i64(conn_,
                                 "SELECT COUNT(*) FROM meetings WHERE deleted_at IS NULL "
                                 "AND date >= date('now', '-7 days')"),
                r.meetings_this_week),
           take(query_scalar_i64(conn_,
                                 "SELECT COUNT(*) FROM meetings WHERE deleted_at IS NULL "
                                 "AND date >= date('now', 'start of month')"),
                r.meetings_this_month),
       }) {
    if (!done) return std::unexpected(done.error());
  }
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
