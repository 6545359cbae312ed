// The tables of device sync (the outgoing queue and the pull watermarks).
#pragma once

#include "db/sqlite.hpp"

namespace quil::sync {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::sync
