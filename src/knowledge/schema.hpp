// The tables of the knowledge base (documents, entries and their full-text
// index, entities and their mentions, corrections, chats).
#pragma once

#include "db/sqlite.hpp"

namespace quil::knowledge {

// Creates what is missing of them, indexes included, the columns older stores
// lack, and the full-text index of older stores rebuilt. Idempotent; runs
// inside the caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::knowledge
