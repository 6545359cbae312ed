#include "meetings/notes_rows.hpp"

#include <fmt/format.h>

#include "db/protected_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace quil::meetings {

std::vector<std::optional<std::pair<std::string, std::string>>> recent_project_notes_lists(
    db::Connection& conn, std::string_view project, std::string_view exclude_meeting_id) {
  std::vector<std::optional<std::pair<std::string, std::string>>> out;
  // Both lists in clear: a row that cannot be opened is passed over, so no
  // ciphertext reaches the notes prompt.
  const db::ProtectedFields lists(conn, {db::ProtectedColumn::NotesDecisions, db::ProtectedColumn::NotesActionItems});
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM notes n JOIN meetings m ON m.id = n.meeting_id "
      "WHERE m.project = ?1 AND m.id != ?2 AND m.status IN ('done', 'ready') AND m.deleted_at IS NULL "
      "ORDER BY m.date DESC LIMIT 3",
      lists.selected()));
  if (!stmt) return out;
  stmt->bind(1, project).bind(2, exclude_meeting_id);
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto opened = lists.open(*stmt, 0);
    if (!opened || !(*opened)[0] || !(*opened)[1]) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(std::pair{std::move(*(*opened)[0]), std::move(*(*opened)[1])});
  }
  return out;
}

std::optional<std::string> stored_notes_action_items(db::Connection& conn, std::string_view meeting_id) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::NotesActionItems});
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM notes WHERE meeting_id = ?1", protect.selected()));
  if (!stmt) return std::nullopt;
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto opened = protect.open(*stmt, 0);
  if (!opened) return std::nullopt;
  return std::move((*opened)[0]);
}

db::Result<void> write_notes_action_items(db::Connection& conn, std::string_view meeting_id, std::string_view text,
                                          const std::string& now) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::NotesActionItems});
  auto stmt = conn.prepare(
      fmt::format("UPDATE notes SET {}, updated_at = ?1 WHERE meeting_id = ?2", protect.assignments(3)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(now, meeting_id);
  if (auto bound = protect.bind(*stmt, 3, {text}); !bound) return bound;
  return stmt->run();
}

db::Result<void> upsert_notes_row(db::Connection& conn, const db::ProtectedFields& fields, std::string_view meeting_id,
                                  std::string_view model,
                                  std::initializer_list<std::optional<std::string_view>> texts) {
  auto stmt = conn.prepare(fmt::format(
      "INSERT INTO notes (id, meeting_id, model, {}) VALUES (?1, ?2, ?3, {}) "
      "ON CONFLICT(meeting_id) DO UPDATE SET model = excluded.model, {}, created_at = CURRENT_TIMESTAMP",
      fields.columns(), fields.placeholders(4), fields.excluded()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(util::new_uuid_v4(), meeting_id, model);
  auto bound = fields.bind(*stmt, 4, texts);
  if (!bound) return bound;
  return stmt->run();
}

db::Result<void> stamp_notes_row(db::Connection& conn, std::string_view meeting_id, const std::string& now,
                                 const std::string& fields_updated_at) {
  auto stamped = conn.execute("UPDATE notes SET updated_at = ?1, fields_updated_at = ?2 WHERE meeting_id = ?3", now,
                              fields_updated_at, meeting_id);
  if (!stamped) return std::unexpected(stamped.error());
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> notes_listing_entities(
    db::Connection& conn, const std::vector<std::string>& except) {
  // Both columns may hold ciphertext, so the empty list is told apart after
  // opening them.
  const db::ProtectedFields fields(conn, {db::ProtectedColumn::NotesEntities, db::ProtectedColumn::NotesRawJson});
  auto stmt = conn.prepare(
      "SELECT n.meeting_id, " + fields.selected() +
      " FROM notes n WHERE n.entities IS NOT NULL AND n.raw_json IS NOT NULL "
      "AND n.meeting_id NOT IN (SELECT value FROM json_each(?1))");
  if (!stmt) return std::unexpected("backfill prepare: " + stmt.error().message());
  // One bound list: the ids are many on an old store, and the NOT IN list
  // becomes one lookup table for the whole scan.
  stmt->bind(1, nlohmann::json(except).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::vector<std::pair<std::string, std::string>> pending;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("backfill row: " + row.error().message());
    if (!*row) return pending;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected("backfill row: " + id.error().message());
    auto values = fields.open(*stmt, 1);
    if (!values) return std::unexpected("backfill row: " + values.error().message());
    const auto& entities = (*values)[0];
    auto& raw_json = (*values)[1];
    if (!entities || entities->empty() || *entities == "[]" || !raw_json) continue;
    pending.emplace_back(std::move(*id), std::move(*raw_json));
  }
}

nlohmann::json read_notes_field_stamps(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT fields_updated_at FROM notes WHERE meeting_id = ?1");
  if (!stmt) return nlohmann::json::object();
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row || !*row || stmt->is_null(0)) return nlohmann::json::object();
  auto stamps = util::parse_json(stmt->column_text(0));
  if (!stamps) {
    util::logger("quil::db")
        ->warn("device sync: fields_updated_at of {} unreadable, starting afresh: {}", meeting_id, stamps.error());
  }
  return stamps && stamps->is_object() ? std::move(*stamps) : nlohmann::json::object();
}

}  // namespace quil::meetings

namespace quil::meetings {

db::Result<std::optional<std::optional<std::string>>> read_notes_raw_json(db::Connection& conn,
                                                                          std::string_view meeting_id) {
  const db::ProtectedText raw(conn, db::ProtectedColumn::NotesRawJson);
  auto stmt = conn.prepare(
      fmt::format("SELECT raw_json, {} FROM notes WHERE meeting_id = ?1 LIMIT 1", raw.nonce_or_null()));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->bind(1, meeting_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::optional<std::string>>();
  auto plain = raw.open(stmt->column_opt_text(0), stmt->column_opt_text(1));
  if (!plain) return std::unexpected(plain.error());
  return std::optional<std::optional<std::string>>(std::move(*plain));
}

std::string NotesLoadError::message() const {
  switch (reason) {
    case Reason::Store:
    case Reason::NoRow:
      return "Failed to load notes: " + detail;
    case Reason::NoNotes:
      return "No notes found for this meeting";
    case Reason::Unreadable:
      return "Failed to parse notes JSON: " + detail;
  }
  return detail;
}

ErrorKind error_kind(const NotesLoadError& error) {
  switch (error.reason) {
    case NotesLoadError::Reason::NoRow:
    case NotesLoadError::Reason::NoNotes:
      return ErrorKind::NotFound;
    case NotesLoadError::Reason::Store:
      return ErrorKind::Storage;
    case NotesLoadError::Reason::Unreadable:
      return ErrorKind::Other;
  }
  return ErrorKind::Other;
}

std::string error_code(const NotesLoadError& error) {
  switch (error.reason) {
    case NotesLoadError::Reason::NoRow:
    case NotesLoadError::Reason::NoNotes:
      return "no_notes";
    case NotesLoadError::Reason::Unreadable:
      return "notes_unreadable";
    case NotesLoadError::Reason::Store:
      return "";
  }
  return "";
}

std::expected<MeetingNotes, NotesLoadError> load_notes(db::Connection& conn, std::string_view meeting_id) {
  using Reason = NotesLoadError::Reason;
  auto raw = read_notes_raw_json(conn, meeting_id);
  if (!raw) return std::unexpected(NotesLoadError{Reason::Store, raw.error().message()});
  if (!*raw) return std::unexpected(NotesLoadError{Reason::NoRow, db::DbError::no_rows().message()});
  if (!**raw) return std::unexpected(NotesLoadError{Reason::NoNotes, {}});
  auto notes = read_meeting_notes(***raw);
  if (!notes) return std::unexpected(NotesLoadError{Reason::Unreadable, notes.error().message()});
  return std::move(*notes);
}

}  // namespace quil::meetings
