// The tables of the Sentinel (its watches and the signals they found).
#pragma once

#include "db/sqlite.hpp"

namespace quil::sentinel {

// Creates what is missing of them, indexes included, and the columns older
// stores lack. Idempotent; runs inside the caller's transaction
// (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::sentinel
