// The tables of the automation rules (their approvals and run log).
#pragma once

#include "db/sqlite.hpp"

namespace quil::automation {

// Creates what is missing of them, indexes included, and the columns older
// stores lack. Idempotent; runs inside the caller's transaction
// (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::automation
