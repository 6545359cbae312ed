// The tables of recording (the meetings that always stop by hand).
#pragma once

#include "db/sqlite.hpp"

namespace quil::audio {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::audio
