// The tables of the voice dictionary.
#pragma once

#include "db/sqlite.hpp"

namespace quil::voice_dictionary {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::voice_dictionary
