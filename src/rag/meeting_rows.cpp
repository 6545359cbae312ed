#include "rag/meeting_rows.hpp"

namespace quil::rag {

db::Result<int64_t> delete_minutes_text_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM minutes_fts WHERE meeting_id = ?1", meeting_id);
}

db::Result<int64_t> delete_minutes_embedding_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM minutes_embeddings WHERE meeting_id = ?1", meeting_id);
}

}  // namespace quil::rag
