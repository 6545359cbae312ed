// The tables of the rewards (the companion, the shrine pilgrimage, focus
// sessions, league weeks and the rewarded tasks).
#pragma once

#include "db/sqlite.hpp"

namespace quil::reward {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::reward
