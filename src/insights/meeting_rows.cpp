#include "insights/meeting_rows.hpp"

#include "library/meeting_deleters.hpp"

namespace quil::insights {

db::Result<int64_t> delete_suggestions_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM suggestions WHERE meeting_id = ?1", meeting_id);
}

db::Result<int64_t> delete_insight_results_of_meeting(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute_cached("DELETE FROM insight_results WHERE meeting_id = ?1", meeting_id);
}

void add_meeting_row_deleters() {
  library::add_meeting_rows_deleter({"suggestions", false, delete_suggestions_of_meeting});
  library::add_meeting_rows_deleter({"insight_results", true, delete_insight_results_of_meeting});
}

}  // namespace quil::insights
