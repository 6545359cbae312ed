// The tables of the cloud signals pulled into this store (the local cache and
// its watermarks).
#pragma once

#include "db/sqlite.hpp"

namespace quil::sentinel_cloud {

// Creates what is missing of them, indexes included, and the columns older
// stores lack. Idempotent; runs inside the caller's transaction
// (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::sentinel_cloud
