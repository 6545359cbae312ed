// The tables of the task list (tracked action items, the user's marks on them
// and their priorities).
#pragma once

#include "db/sqlite.hpp"

namespace quil::action_items {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::action_items
