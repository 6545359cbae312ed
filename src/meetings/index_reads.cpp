#include "meetings/index_reads.hpp"

#include "db/protected_text.hpp"

namespace quil::meetings {

db::Result<NotesSummaries> read_notes_summaries(db::Connection& conn, const std::vector<std::string>& meeting_ids) {
  NotesSummaries out;
  if (meeting_ids.empty()) return out;
  db::ProtectedText summary(conn, db::ProtectedColumn::NotesSummary);
  std::string sql =
      "SELECT n.meeting_id, n.summary, " + std::string(summary.nonce_or_null()) + " FROM notes n WHERE n.meeting_id IN (";
  for (size_t i = 0; i < meeting_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t i = 0; i < meeting_ids.size(); ++i) stmt->bind(static_cast<int>(i) + 1, meeting_ids[i]);
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return out;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected(id.error());
    out.insert_or_assign(std::move(*id), summary.open(stmt->column_opt_text(1), stmt->column_opt_text(2)));
  }
}

}  // namespace quil::meetings
