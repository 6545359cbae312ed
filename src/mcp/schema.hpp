// The tables of quil-mcp's copies: what the application copies for the
// read-only server, and the version that tells the server whether they are
// current.
#pragma once

#include "db/sqlite.hpp"

namespace quil::mcp {

// Creates what is missing of them, indexes included, with the triggers that
// draw a new version at every change of a table the copies are made from.
// Idempotent; runs inside the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::mcp
