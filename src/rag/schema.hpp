// The tables of the minutes index (its full-text index and the embeddings of
// the minutes).
#pragma once

#include "db/sqlite.hpp"

namespace quil::rag {

// Creates what is missing of them, indexes included, and the index of older
// stores rebuilt in its current shape. Idempotent; runs inside the caller's
// transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::rag
