// The tables of the signal verticals (the outside signals cache).
#pragma once

#include "db/sqlite.hpp"

namespace quil::verticals {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::verticals
