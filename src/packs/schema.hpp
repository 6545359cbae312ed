// The tables of the analysis packs (result cache, competitor snapshots).
#pragma once

#include "db/sqlite.hpp"

namespace quil::packs {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::packs
