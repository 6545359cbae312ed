// The store as the whole program uses it: the floor's schema (db::init_db)
// and every module's tables, made in the order of the module list.
//
// Start-up makes them on its first connection; connections opened after it
// (db::init_db) find them there. A tool or a test that starts from a folder
// of its own opens its store with open_store.
#pragma once

#include <filesystem>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::module {
struct Module;
}

namespace quil::app {

// Runs every module's create_tables on conn, in the order of the module
// list, in one transaction: a failure (the first module's error, as it is)
// leaves the file as it was for the next open to retry. Idempotent.
db::Result<void> create_module_tables(db::Connection& conn);
// The same over the given modules, in their order (a start assembled from
// a list of its own).
db::Result<void> create_module_tables(db::Connection& conn, const std::vector<module::Module>& modules);

// db::init_db(dir), then create_module_tables. The caller owns the
// connection; its errors are theirs.
db::Result<db::Connection> open_store(const std::filesystem::path& dir);

}  // namespace quil::app
