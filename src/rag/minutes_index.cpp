#include "rag/minutes_index.hpp"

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

}  // namespace quil::rag
