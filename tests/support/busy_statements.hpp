// Finds statements left half-read on a connection. A statement that was
// stepped but neither finished nor reset keeps the connection's read
// snapshot open: the connection then sees no other writer's commits and its
// own writes fail with "database is locked". Tests call this after each
// store operation or command to show that none was left behind.
#pragma once

#include <string>
#include <vector>

#include "db/db.hpp"

namespace quil::testing {

// The SQL text of every busy statement of the connection; empty when none.
std::vector<std::string> busy_statements(db::Connection& conn);

// The same for the shared connection, taken under its lock. A broken lock
// reports itself as the one entry.
std::vector<std::string> busy_statements(db::DbState& state);

}  // namespace quil::testing
