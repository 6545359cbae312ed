#include "action_items/meeting_rows.hpp"

namespace quil::action_items {

db::Result<int64_t> delete_tracker_items_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM action_items_tracker WHERE meeting_id = ?1", meeting_id);
}

}  // namespace quil::action_items
