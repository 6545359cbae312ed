#include "meetings/dependent_rows.hpp"

namespace quil::meetings {

db::Result<int64_t> delete_segments_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM segments WHERE meeting_id = ?1", meeting_id);
}

db::Result<int64_t> delete_notes_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM notes WHERE meeting_id = ?1", meeting_id);
}

db::Result<int64_t> delete_importance_history_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM meeting_importance_history WHERE meeting_id = ?1", meeting_id);
}

db::Result<int64_t> delete_tags_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM meeting_tags WHERE meeting_id = ?1", meeting_id);
}

}  // namespace quil::meetings
