// The tables of the rules mirrored from cloud workspaces.
#pragma once

#include "db/sqlite.hpp"

namespace quil::team_automation {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::team_automation
