// The tables of the library (the files of deleted meetings still to be
// removed).
#pragma once

#include "db/sqlite.hpp"

namespace quil::library {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::library
