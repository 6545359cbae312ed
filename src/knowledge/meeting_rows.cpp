#include "knowledge/meeting_rows.hpp"

namespace quil::knowledge {

db::Result<int64_t> delete_corrections_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM corrections WHERE meeting_id = ?1", meeting_id);
}

db::Result<int64_t> delete_entity_mentions_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM entity_mentions WHERE meeting_id = ?1", meeting_id);
}

}  // namespace quil::knowledge
