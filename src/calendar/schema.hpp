// The tables of the calendar (the events cache and the opt-outs).
#pragma once

#include "db/sqlite.hpp"

namespace quil::calendar {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::calendar
