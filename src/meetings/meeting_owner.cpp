#include "meetings/meeting_owner.hpp"

namespace quil::meetings {

db::Result<int64_t> claim_unowned_meetings(db::Connection& conn, std::string_view user_id) {
  return conn.execute("UPDATE meetings SET user_id = ?1 WHERE user_id IS NULL OR user_id = 'local'", user_id);
}

}  // namespace quil::meetings
