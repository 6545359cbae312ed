// Who a meeting belongs to: meetings recorded while nobody was signed in
// carry no owner (user_id NULL, or "local" from older builds) until a user
// signs in with device sync on.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/db.hpp"

namespace quil::meetings {

// Gives every meeting without an owner to user_id; meetings of other users
// are left alone. Answers how many meetings changed. Runs on a connection
// the caller holds.
db::Result<int64_t> claim_unowned_meetings(db::Connection& conn, std::string_view user_id);

}  // namespace quil::meetings
