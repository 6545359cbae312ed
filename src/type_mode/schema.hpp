// The tables of voice typing (its sessions, history and learned words).
#pragma once

#include "db/sqlite.hpp"

namespace quil::type_mode {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::type_mode
