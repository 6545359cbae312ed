#include "meetings/owner_views.hpp"

#include <fmt/format.h>

#include <optional>

#include "db/protected_text.hpp"

namespace quil::meetings {
namespace {

// The errors of one grouped statistic, named as the dashboard names it.
struct OwnerStatNames {
  std::string_view name;
  std::string prepare_error(const db::DbError& e) const {
    return fmt::format("Failed to prepare {}: {}", name, e.message());
  }
  std::string query_error(const db::DbError& e) const {
    return fmt::format("Failed to query {}: {}", name, e.message());
  }
};

std::string owner_row_error(const db::DbError& e) { return "Row error: " + e.message(); }

// Rows of (text label, value) of a statement with at most one integer
// parameter; a label or value of another type ends it with "Row error: ...".
template <class Value>
std::expected<std::vector<std::pair<std::string, Value>>, std::string> owner_labelled_rows(
    db::Connection& conn, OwnerStatNames names, std::string_view sql, std::optional<int64_t> param) {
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
    if (r.failed()) return std::unexpected(owner_row_error(r.error()));
    rows.emplace_back(std::move(label), value);
  }
  return rows;
}


}  // namespace

std::expected<int64_t, std::string> scalar_i64(db::Connection& conn, std::string_view sql) {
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

std::expected<LiveMeetingTotals, std::string> live_meeting_totals(db::Connection& conn) {
  LiveMeetingTotals totals;
  const std::pair<std::string_view, int64_t*> reads[] = {
      {"SELECT COUNT(*) FROM meetings WHERE deleted_at IS NULL", &totals.meetings},
      {"SELECT COALESCE(SUM(duration_sec), 0) FROM meetings WHERE deleted_at IS NULL", &totals.duration_sec},
      {"SELECT COUNT(*) FROM meetings WHERE deleted_at IS NULL AND date >= date('now', '-7 days')", &totals.this_week},
      {"SELECT COUNT(*) FROM meetings WHERE deleted_at IS NULL AND date >= date('now', 'start of month')",
       &totals.this_month},
  };
  for (const auto& [sql, into] : reads) {
    auto value = scalar_i64(conn, sql);
    if (!value) return std::unexpected(value.error());
    *into = *value;
  }
  return totals;
}

std::expected<std::vector<std::pair<std::string, int64_t>>, std::string> live_meetings_per_day(db::Connection& conn,
                                                                                                int64_t days) {
  return owner_labelled_rows<int64_t>(conn, {"meetings_per_day"},
                                      "SELECT date(date) AS day, COUNT(*) FROM meetings "
                                      "WHERE deleted_at IS NULL AND date >= date('now', '-' || ?1 || ' days') "
                                      "GROUP BY day ORDER BY day ASC",
                                      days);
}

std::expected<std::vector<std::pair<std::string, double>>, std::string> live_recording_hours_per_week(
    db::Connection& conn, int64_t weeks) {
  return owner_labelled_rows<double>(
      conn, {"recording_hours_per_week"},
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
std::expected<std::map<std::string, int64_t>, std::string> live_speaker_line_counts(db::Connection& conn) {
  const OwnerStatNames names{"top_participants"};
  // Each label found by a seek past the previous one, then counted over its
  // stretch of the index: cheaper than grouping every entry when the labels
  // are few, as the people of meetings are.
  auto all = owner_labelled_rows<int64_t>(
      conn, names,
      "WITH RECURSIVE label(s) AS ("
      "SELECT MIN(speaker) FROM segments WHERE speaker > '' UNION ALL "
      "SELECT (SELECT MIN(speaker) FROM segments WHERE speaker > label.s) FROM label WHERE label.s IS NOT NULL) "
      "SELECT s, (SELECT COUNT(*) FROM segments WHERE speaker = label.s) FROM label WHERE s IS NOT NULL",
      std::nullopt);
  if (!all) return std::unexpected(all.error());
  auto left_out = owner_labelled_rows<int64_t>(
      conn, names,
      "SELECT s.speaker, COUNT(*) FROM segments s WHERE s.speaker IS NOT NULL AND s.speaker <> '' AND "
      "(s.meeting_id IS NULL OR s.meeting_id IN (SELECT id FROM meetings WHERE deleted_at IS NOT NULL)) "
      "GROUP BY s.speaker",
      std::nullopt);
  if (!left_out) return std::unexpected(left_out.error());
  std::map<std::string, int64_t> by_label(all->begin(), all->end());
  for (const auto& [label, count] : *left_out) {
    auto it = by_label.find(label);
    if (it != by_label.end() && (it->second -= count) <= 0) by_label.erase(it);
  }
  const db::ProtectedText speaker(conn, db::ProtectedColumn::SegmentSpeaker);
  if (!speaker.has_nonce_column()) return by_label;
  auto stmt = conn.prepare(fmt::format(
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
  return by_label;
}

std::expected<void, std::string> for_each_live_action_items_list(db::Connection& conn,
                                                                 const std::function<void(std::string_view)>& visit) {
  const db::ProtectedText items(conn, db::ProtectedColumn::NotesActionItems);
  auto stmt = conn.prepare(fmt::format(
      "SELECT n.action_items, {} FROM notes n JOIN meetings m ON m.id = n.meeting_id "
      "WHERE n.action_items IS NOT NULL AND m.deleted_at IS NULL",
      items.nonce_or_null()));
  if (!stmt) return std::unexpected("Failed to prepare action_items query: " + stmt.error().message());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected("Failed to query action_items: " + more.error().message());
    if (!*more) return {};
    if (stmt->column_type(0) != 3 /* SQLITE_TEXT */) continue;
    if (stmt->is_null(1)) {
      visit(stmt->column_view(0));
    } else if (auto opened = items.open(stmt->column_text(0), stmt->column_opt_text(1))) {
      visit(*opened);
    }
  }
}

std::expected<std::vector<ReadyMeetingSummary>, std::string> ready_meetings_between(db::Connection& conn,
                                                                                   std::string_view start,
                                                                                   std::string_view end) {
  const db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  auto stmt = conn.prepare(fmt::format(
      "SELECT m.title, COALESCE(m.date, m.created_at), n.summary, {} "
      "FROM meetings m LEFT JOIN notes n ON n.meeting_id = m.id "
      "WHERE m.status = 'ready' AND m.deleted_at IS NULL "
      "AND COALESCE(m.date, m.created_at) >= ?1 AND COALESCE(m.date, m.created_at) < ?2 "
      "ORDER BY COALESCE(m.date, m.created_at) ASC",
      summary.has_nonce_column() ? "n." + std::string(summary.nonce_column()) : std::string("NULL")));
  if (!stmt) return std::unexpected("prepare meetings query failed: " + stmt.error().message());
  stmt->bind_all(start, end);
  std::vector<ReadyMeetingSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("row error: " + row.error().message());
    if (!*row) return out;
    db::RowReader r(*stmt);
    ReadyMeetingSummary meeting{.title = r.opt_text(0), .when = r.text(1)};
    std::optional<std::string> stored = r.opt_text(2);
    if (r.failed()) return std::unexpected("row error: " + r.error().message());
    auto opened = summary.open(std::move(stored), stmt->column_opt_text(3));
    if (!opened) return std::unexpected("row error: " + opened.error().message());
    meeting.summary = std::move(*opened);
    out.push_back(std::move(meeting));
  }
}

}  // namespace quil::meetings
