// The kinds the store's failures reach a page with, from real failures of a
// real file: another connection holding the store is a conflict, every
// failure of the store itself is storage.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

class StoreErrorKinds : public ::testing::Test {
 protected:
  Connection open() {
    auto conn = Connection::open((dir_.path() / "kinds.db").string());
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }
  quil::testing::TempDir dir_;
};

TEST_F(StoreErrorKinds, EachFailureOfTheStoreCarriesItsKind) {
  Connection conn = open();
  quil::testing::exec(conn, "CREATE TABLE t (k TEXT PRIMARY KEY)");
  quil::testing::exec(conn, "CREATE TABLE child (k TEXT NOT NULL REFERENCES t (k))");
  quil::testing::exec(conn, "INSERT INTO t VALUES ('a')");
  // Another connection (another copy of the program, say) holds the write
  // lock; this one gives up at once instead of after its busy timeout.
  Connection other = open();
  quil::testing::exec(other, "BEGIN IMMEDIATE");
  quil::testing::exec(conn, "PRAGMA busy_timeout = 0");
  auto busy = conn.execute("INSERT INTO t VALUES ('b')");
  quil::testing::exec(other, "ROLLBACK");

  struct Case {
    const char* what;
    Result<int64_t> failed;
    ErrorKind kind;
  };
  auto failed_open = [&]() -> Result<int64_t> {
    auto missing = Connection::open((dir_.path() / "missing" / "kinds.db").string());
    if (!missing) return std::unexpected(missing.error());
    return 0;
  };
  auto refused_name = [&]() -> Result<int64_t> {
    if (auto valid = validate_sql_identifier("t; DROP TABLE t"); !valid) return std::unexpected(valid.error());
    return 0;
  };
  const Case cases[] = {
      {"the store held by another connection", std::move(busy), ErrorKind::Conflict},
      {"a key already taken", conn.execute("INSERT INTO t VALUES ('a')"), ErrorKind::Storage},
      {"a row naming one that is not there", conn.execute("INSERT INTO child VALUES ('none')"), ErrorKind::NotFound},
      {"a statement the store cannot run", conn.execute("SELECT nothing FROM nowhere"), ErrorKind::Storage},
      {"a store file that cannot be opened", failed_open(), ErrorKind::Storage},
      {"a name the store refuses", refused_name(), ErrorKind::InvalidInput},
      {"a read that found no row", std::unexpected(DbError::no_rows()), ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.failed) << c.what;
    EXPECT_EQ(error_kind(c.failed.error()), c.kind) << c.what << ": " << c.failed.error().message();
    const CommandError answered = command_error(c.failed.error()).prefixed("Failed: ");
    EXPECT_EQ(answered.kind, c.kind) << c.what;
    EXPECT_EQ(answered.text(), "Failed: " + c.failed.error().message()) << c.what;
  }
}

TEST_F(StoreErrorKinds, ABrokenLockOnTheSharedConnectionIsStorage) {
  DbState state(open());
  quil::testing::break_lock(state);
  auto held = state.lock();
  ASSERT_FALSE(held);
  const CommandError error = lock_error(held.error());
  EXPECT_EQ(error.kind, ErrorKind::Storage);
  EXPECT_EQ(error.text(), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quil::db
