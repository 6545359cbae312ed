// The store as the whole program uses it: the floor's schema (db::init_db)
// and every module's tables, made in the order of the module list.
//
// Start-up makes them on its first connection; connections opened after it
// (db::init_db) find them there. A tool or a test that starts from a folder
// of its own opens its store with open_store.
#pragma once

#include <filesystem>

#include "db/sqlite.hpp"

namespace quil::app {

// Runs every module's create_tables on conn, in the order of the module
// list, in one transaction: a failure (the first module's error, as it is)
// leaves the file as it was for the next open to retry. Idempotent.
db::Result<void> create_module_tables(db::Connection& conn);

// db::init_db(dir), then create_module_tables. The caller owns the
// connection; its errors are theirs.
db::Result<db::Connection> open_store(const std::filesystem::path& dir);

}  // namespace quil::app
