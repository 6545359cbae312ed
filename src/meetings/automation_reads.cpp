#include "meetings/automation_reads.hpp"

#include <fmt/format.h>

#include "db/protected_text.hpp"

namespace quil::meetings {

namespace {

std::optional<std::string> automation_reads_first_text(db::Connection& conn, std::string_view sql,
                                                       std::optional<std::string_view> meeting_id) {
  // A run over many meetings asks this of every one on one connection.
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::nullopt;
  if (meeting_id) (*stmt)->bind(1, *meeting_id);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  return (*stmt)->column_opt_text(0);
}

}  // namespace

std::string meeting_type_or_generic(db::Connection& conn, std::string_view meeting_id) {
  auto type = automation_reads_first_text(conn, "SELECT COALESCE(meeting_type, 'generic') FROM meetings WHERE id = ?1",
                                          meeting_id);
  return type.value_or("generic");
}

std::string attendee_emails_text(db::Connection& conn, std::string_view meeting_id) {
  return automation_reads_first_text(conn, "SELECT COALESCE(attendee_emails, '') FROM meetings WHERE id = ?1",
                                     meeting_id)
      .value_or("");
}

db::Result<std::optional<std::string>> newest_notes_raw_json(db::Connection& conn, std::string_view meeting_id) {
  const db::ProtectedText raw(conn, db::ProtectedColumn::NotesRawJson);
  // A meeting may carry more than one notes row; the newest is its current notes.
  auto stmt = conn.prepare_cached(fmt::format(
      "SELECT raw_json, {} FROM notes WHERE meeting_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1", raw.nonce_or_null()));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->bind(1, meeting_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return raw.open((*stmt)->column_opt_text(0), (*stmt)->column_opt_text(1));
}

}  // namespace quil::meetings
