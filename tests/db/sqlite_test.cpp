// The SQLite layer's own promises that the store builds on.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

TEST(PreparedCache, ReusesOneStatementWithFreshBindingsAndNoOpenRead) {
  quil::testing::TempDir dir;
  auto conn = Connection::open((dir.path() / "t.db").string());
  ASSERT_TRUE(conn);
  quil::testing::exec(*conn, "CREATE TABLE t (k TEXT, v INTEGER); INSERT INTO t VALUES ('a', 1), ('b', 2);");

  auto first = conn->prepare_cached("SELECT v FROM t WHERE k = ?1 OR ?1 IS NULL ORDER BY v");
  ASSERT_TRUE(first);
  (*first)->bind(1, "b");
  ASSERT_TRUE((*first)->step().value_or(false));
  EXPECT_EQ((*first)->column_int(0), 2);
  // Left mid-read on purpose: the next use starts over, unbound.
  auto again = conn->prepare_cached("SELECT v FROM t WHERE k = ?1 OR ?1 IS NULL ORDER BY v");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE((*again)->step().value_or(false));
  EXPECT_EQ((*again)->column_int(0), 1);  // ?1 is NULL again: every row matches
  (*again)->reset();

  // A writer on another connection is not blocked by a finished cached read.
  auto other = Connection::open((dir.path() / "t.db").string());
  ASSERT_TRUE(other);
  EXPECT_EQ(quil::testing::exec_error(*other, "INSERT INTO t VALUES ('c', 3)"), "");

  auto bad = conn->prepare_cached("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");
}

}  // namespace
}  // namespace quil::db
