// The tables of the insights (suggestions and the results of insight rules).
#pragma once

#include "db/sqlite.hpp"

namespace quil::insights {

// Creates what is missing of them, indexes included, and the columns older
// stores lack. Idempotent; runs inside the caller's transaction
// (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::insights
