// The tables of the local workspaces (members, invitations, IP allow-lists).
#pragma once

#include "db/sqlite.hpp"

namespace quil::workspace {

// Creates what is missing of them, indexes included. Idempotent; runs inside
// the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::workspace
