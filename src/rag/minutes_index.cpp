#include "rag/minutes_index.hpp"

#include "db/protected_text.hpp"

namespace quil::rag {

std::expected<void, std::string> insert_minutes_fts(db::Connection& conn, std::string_view meeting_id,
                                                    std::string_view title, std::string_view content) {
  if (auto deleted = conn.execute("DELETE FROM minutes_fts WHERE meeting_id = ?1", meeting_id); !deleted) {
    return std::unexpected("minutes_fts delete failed: " + deleted.error().message());
  }
  auto inserted =
      conn.execute("INSERT INTO minutes_fts(meeting_id, title, content) VALUES (?1, ?2, ?3)", meeting_id, title, content);
  if (!inserted) return std::unexpected("minutes_fts insert failed: " + inserted.error().message());
  return {};
}

db::Result<std::vector<MinutesMatch>> recent_minutes_matches(db::Connection& conn, std::string_view fts_query,
                                                             int64_t limit) {
  db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  auto stmt = conn.prepare(
      "SELECT m.id, COALESCE(m.title, ''), m.date, n.summary, " + std::string(summary.nonce_or_null()) +
      ", bm25(minutes_fts) AS score, me.embedding "
      "FROM minutes_fts JOIN meetings m ON minutes_fts.meeting_id = m.id "
      "JOIN notes n ON n.meeting_id = m.id "
      "LEFT JOIN minutes_embeddings me ON me.meeting_id = m.id "
      "WHERE minutes_fts MATCH ?1 AND m.date >= date('now', '-30 days') AND m.deleted_at IS NULL "
      "ORDER BY score ASC LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, fts_query).bind(2, limit);
  std::vector<MinutesMatch> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    db::RowReader r(*stmt);
    MinutesMatch row{.meeting_id = r.text(0), .title = r.text(1), .date = r.opt_text(2)};
    auto stored_summary = r.opt_text(3);
    auto nonce = r.opt_text(4);
    row.bm25 = r.real(5);
    if (r.failed()) return std::unexpected(r.error());
    auto plain = summary.open(std::move(stored_summary), nonce);
    if (!plain) return std::unexpected(plain.error());
    row.summary = std::move(*plain);
    if (!stmt->is_null(6)) row.embedding = stmt->column_blob(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quil::rag
