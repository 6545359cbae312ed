#include "meetings/feature_rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/protected_text.hpp"

namespace quil::meetings {

db::Result<void> ensure_user_row(db::Connection& conn, std::string_view user_id, std::string_view email) {
  auto added = conn.execute("INSERT OR IGNORE INTO users (id, email) VALUES (?1, ?2)", user_id, email);
  if (!added) return std::unexpected(added.error());
  return {};
}

db::Result<void> set_meeting_source(db::Connection& conn, std::string_view meeting_id, std::string_view source) {
  auto marked = conn.execute("UPDATE meetings SET source = ?2 WHERE id = ?1", meeting_id, source);
  if (!marked) return std::unexpected(marked.error());
  return {};
}

db::Result<MeetingWithSummary> read_meeting_with_summary(db::Connection& conn, std::string_view meeting_id) {
  db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  auto stmt = conn.prepare(fmt::format(
      "SELECT COALESCE(m.title, ''), COALESCE(m.meeting_type, 'generic'), n.summary, {} FROM meetings m "
      "LEFT JOIN notes n ON n.meeting_id = m.id WHERE m.id = ?1",
      summary.has_nonce_column() ? "n." + std::string(summary.nonce_column()) : std::string("NULL")));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  MeetingWithSummary read{stmt->column_text(0), stmt->column_text(1), {}};
  auto opened = summary.open(stmt->column_opt_text(2), stmt->column_opt_text(3));
  if (!opened) return std::unexpected(opened.error());
  read.summary = opened->value_or("");
  return read;
}

db::Result<std::map<std::string, MeetingHeading>> read_meeting_headings(db::Connection& conn,
                                                                         const std::vector<std::string>& meeting_ids) {
  std::map<std::string, MeetingHeading> headings;
  if (meeting_ids.empty()) return headings;
  auto stmt = conn.prepare(
      "SELECT id, COALESCE(title, ''), date, deleted_at IS NOT NULL FROM meetings "
      "WHERE id IN (SELECT value FROM json_each(?1))");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, nlohmann::json(meeting_ids).dump());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return headings;
    db::RowReader r(*stmt);
    std::string id = r.text(0);
    MeetingHeading heading{.title = r.text(1), .date = r.opt_text(2), .in_trash = r.integer(3) != 0};
    if (r.failed()) return std::unexpected(r.error());
    headings.emplace(std::move(id), std::move(heading));
  }
}

db::Result<std::optional<std::string>> read_notes_action_items(db::Connection& conn, std::string_view meeting_id) {
  db::ProtectedText column(conn, db::ProtectedColumn::NotesActionItems);
  auto stmt = conn.prepare(fmt::format(
      "SELECT action_items, {} FROM notes WHERE meeting_id = ?1 ORDER BY created_at DESC LIMIT 1",
      column.nonce_or_null()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return column.open(stmt->column_opt_text(0), stmt->column_opt_text(1));
}

std::expected<void, NotesReadError> each_notes_out_of_trash(db::Connection& conn, const NotesSelection& selection,
                                                            const std::function<void(NotesOutOfTrash&&)>& each) {
  using Stage = NotesReadError::Stage;
  std::vector<db::ProtectedText> fields;
  std::string selected;
  for (db::ProtectedColumn column : selection.columns) {
    const db::ProtectedText& field = fields.emplace_back(conn, column);
    selected += fmt::format(", n.{}, {}", field.column(),
                            field.has_nonce_column() ? "n." + std::string(field.nonce_column()) : std::string("NULL"));
  }
  std::string where = "m.deleted_at IS NULL";
  if (!selection.columns.empty() && selection.first_column != NotesSelection::FirstColumn::Any) {
    const std::string first(fields.front().column());
    where += fmt::format(" AND n.{0} IS NOT NULL", first);
    if (selection.first_column == NotesSelection::FirstColumn::NotEmptyList) {
      where += fmt::format(" AND n.{0} != '' AND n.{0} != '[]'", first);
    }
  }
  if (selection.title_contains) where += " AND m.title LIKE ?1";
  if (selection.date_from) where += " AND m.date >= ?2";
  if (selection.date_to) where += " AND m.date <= ?3";
  std::string sql = fmt::format("SELECT m.id, m.title, m.date{} FROM notes n JOIN meetings m ON m.id = n.meeting_id WHERE {} ORDER BY {}",
                                selected, where,
                                selection.order == NotesSelection::Order::LatestDate ? "m.date DESC" : "m.created_at DESC");
  if (selection.limit) sql += " LIMIT ?4";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(NotesReadError{Stage::Prepare, stmt.error()});
  if (selection.title_contains) stmt->bind(1, fmt::format("%{}%", *selection.title_contains));
  if (selection.date_from) stmt->bind(2, *selection.date_from);
  if (selection.date_to) stmt->bind(3, *selection.date_to);
  if (selection.limit) stmt->bind(4, *selection.limit);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(NotesReadError{Stage::Query, more.error()});
    if (!*more) return {};
    db::RowReader r(*stmt);
    NotesOutOfTrash row{.meeting_id = r.text(0), .title = r.opt_text(1), .date = r.opt_text(2), .values = {}};
    if (r.failed()) return std::unexpected(NotesReadError{Stage::Row, r.error()});
    for (size_t i = 0; i < fields.size(); ++i) {
      const int at = 3 + static_cast<int>(2 * i);
      auto opened = fields[i].open(stmt->column_opt_text(at), stmt->column_opt_text(at + 1));
      if (!opened) return std::unexpected(NotesReadError{Stage::Row, opened.error()});
      row.values.push_back(std::move(*opened));
    }
    each(std::move(row));
  }
}

db::Result<std::optional<std::string>> first_user_email(db::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT email FROM users LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || (*stmt)->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*stmt)->column_view(0)));
}

db::Result<MeetingWithNotesTexts> read_meeting_with_notes_texts(db::Connection& conn, std::string_view meeting_id) {
  const db::ProtectedFields fields(conn, {db::ProtectedColumn::NotesSummary, db::ProtectedColumn::NotesDecisions,
                                          db::ProtectedColumn::NotesActionItems});
  auto stmt = conn.prepare("SELECT COALESCE(m.title, ''), m.date, " + fields.selected() +
                           " FROM meetings m LEFT JOIN notes n ON n.meeting_id = m.id WHERE m.id = ?1"
                           " ORDER BY n.created_at DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  db::RowReader r(*stmt);
  MeetingWithNotesTexts out{.title = r.text(0), .date = r.opt_text(1)};
  if (r.failed()) return std::unexpected(r.error());
  auto texts = fields.open(*stmt, 2);
  if (!texts) return std::unexpected(texts.error());
  out.summary = std::move((*texts)[0]);
  out.decisions = std::move((*texts)[1]);
  out.action_items = std::move((*texts)[2]);
  return out;
}

db::Result<std::vector<std::string>> attendee_emails_of(db::Connection& conn,
                                                        const std::vector<std::string>& meeting_ids) {
  std::vector<std::string> out;
  if (meeting_ids.empty()) return out;
  auto stmt = conn.prepare(
      "SELECT DISTINCT attendee_emails FROM meetings WHERE id IN (SELECT value FROM json_each(?1)) "
      "AND attendee_emails IS NOT NULL AND attendee_emails != '' AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, nlohmann::json(meeting_ids).dump());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto emails = stmt->required_text(0);
    if (!emails) return std::unexpected(emails.error());
    out.push_back(std::move(*emails));
  }
}

namespace {

db::Result<int64_t> feature_rows_count(db::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return stmt.column_int(0);
}

}  // namespace

db::Result<int64_t> count_user_meetings_created_since(db::Connection& conn, std::string_view user_id,
                                                      std::string_view modifier) {
  auto stmt = conn.prepare(
      "SELECT COUNT(DISTINCT id) FROM meetings "
      "WHERE user_id = ?1 AND deleted_at IS NULL AND created_at >= datetime('now', ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(user_id, modifier);
  return feature_rows_count(*stmt);
}

db::Result<int64_t> count_user_meetings_among(db::Connection& conn, std::string_view user_id,
                                              const std::vector<std::string>& meeting_ids) {
  auto stmt = conn.prepare(
      "SELECT COUNT(DISTINCT id) FROM meetings WHERE id IN (SELECT value FROM json_each(?2)) "
      "AND user_id = ?1 AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(user_id, nlohmann::json(meeting_ids).dump());
  return feature_rows_count(*stmt);
}

}  // namespace quil::meetings
