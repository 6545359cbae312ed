#include "meetings/summary_reads.hpp"

#include <fmt/format.h>

#include "db/protected_text.hpp"

namespace quil::meetings {
namespace {

// The summary's nonce column for a select over notes as n, or NULL on a
// file the encryption migration has not reached.
std::string nonce_of(const db::ProtectedText& summary) {
  return summary.has_nonce_column() ? fmt::format("n.{}", summary.nonce_column()) : std::string("NULL");
}

}  // namespace

db::Result<std::optional<std::string>> latest_notes_summary(db::Connection& conn, std::string_view meeting_id) {
  const db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  auto stmt = conn.prepare(fmt::format(
      "SELECT summary, {} FROM notes WHERE meeting_id = ?1 ORDER BY created_at DESC LIMIT 1", summary.nonce_or_null()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return summary.open(stmt->column_opt_text(0), stmt->column_opt_text(1));
}

db::Result<std::optional<SummaryAndDecisions>> latest_notes_summary_and_decisions(db::Connection& conn,
                                                                                   std::string_view meeting_id) {
  const db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  const db::ProtectedText decisions(conn, db::ProtectedColumn::NotesDecisions);
  auto stmt = conn.prepare(
      fmt::format("SELECT summary, {}, decisions, {} FROM notes WHERE meeting_id = ?1 ORDER BY created_at DESC LIMIT 1",
                  summary.nonce_or_null(), decisions.nonce_or_null()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SummaryAndDecisions>();
  auto plain_summary = summary.open(stmt->column_opt_text(0), stmt->column_opt_text(1));
  if (!plain_summary) return std::unexpected(plain_summary.error());
  auto plain_decisions = decisions.open(stmt->column_opt_text(2), stmt->column_opt_text(3));
  if (!plain_decisions) return std::unexpected(plain_decisions.error());
  return SummaryAndDecisions{std::move(*plain_summary), std::move(*plain_decisions)};
}

db::Result<std::vector<std::string>> summaries_matching(db::Connection& conn, std::string_view since,
                                                        std::string_view like_pattern, int limit) {
  const db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  auto stmt = conn.prepare(fmt::format(
      "SELECT n.summary, {} FROM notes n JOIN meetings m ON m.id = n.meeting_id "
      "WHERE m.date >= ?1 AND (m.title LIKE ?2 OR m.participants LIKE ?2) AND m.deleted_at IS NULL "
      "ORDER BY m.date DESC LIMIT ?3",
      nonce_of(summary)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(since, like_pattern, static_cast<int64_t>(limit));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto text = summary.open(stmt->column_opt_text(0), stmt->column_opt_text(1));
    if (!text) return std::unexpected(text.error());
    if (*text) out.push_back(std::move(**text));
  }
  return out;
}

db::Result<std::vector<TitledSummary>> titled_summaries_since(db::Connection& conn, std::string_view since, int limit) {
  const db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  auto stmt = conn.prepare(fmt::format(
      "SELECT m.title, n.summary, {} FROM notes n JOIN meetings m ON m.id = n.meeting_id "
      "WHERE m.date >= ?1 AND m.deleted_at IS NULL ORDER BY m.date DESC LIMIT ?2",
      nonce_of(summary)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(since, static_cast<int64_t>(limit));
  std::vector<TitledSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto title = stmt->required_text(0);
    if (!title) continue;
    auto text = summary.open(stmt->column_opt_text(1), stmt->column_opt_text(2));
    if (!text) return std::unexpected(text.error());
    out.push_back({std::move(*title), text->value_or("")});
  }
  return out;
}

}  // namespace quil::meetings
