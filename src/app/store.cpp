#include "app/store.hpp"

#include "app/modules.hpp"
#include "db/db.hpp"

namespace quil::app {

namespace {

db::Result<void> create_module_tables_in(db::Connection& conn, const std::vector<module::Module>& modules,
                                        db::Transaction::Mode mode) {
  auto tx = db::Transaction::begin(conn, mode);
  if (!tx) return std::unexpected(tx.error());
  for (const module::Module& feature : modules) {
    if (feature.create_tables == nullptr) continue;
    if (auto done = feature.create_tables(conn); !done) return done;
  }
  return tx->commit();
}

}  // namespace

// First in a read transaction, as db::init_db does, so an up-to-date store
// whose modules write nothing opens without waiting for another
// connection's writes. A module's error is its own text (the code of a
// refused write may be gone from it), so any failure of that pass runs the
// modules again under the write lock, which waits for it; a real failure
// fails there again.
db::Result<void> create_module_tables(db::Connection& conn, const std::vector<module::Module>& modules) {
  if (auto read_first = create_module_tables_in(conn, modules, db::Transaction::Mode::Deferred)) return read_first;
  return create_module_tables_in(conn, modules, db::Transaction::Mode::Immediate);
}

db::Result<void> create_module_tables(db::Connection& conn) { return create_module_tables(conn, all_modules()); }

db::Result<db::Connection> open_store(const std::filesystem::path& dir) {
  auto conn = db::init_db(dir);
  if (!conn) return conn;
  if (auto made = create_module_tables(*conn); !made) return std::unexpected(made.error());
  return conn;
}

}  // namespace quil::app
