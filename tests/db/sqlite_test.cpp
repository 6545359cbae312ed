// The SQLite layer's own promises that the store builds on.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/busy_statements.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

constexpr std::string_view kLookup = "SELECT v FROM t WHERE k = ?1 OR ?1 IS NULL ORDER BY v";

class PreparedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open();
    quil::testing::exec(conn_, "CREATE TABLE t (k TEXT, v INTEGER); INSERT INTO t VALUES ('a', 1), ('b', 2);");
  }

  Connection open() {
    auto conn = Connection::open((dir_.path() / "t.db").string());
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }

  quil::testing::TempDir dir_;
  Connection conn_;
};

TEST_F(PreparedCache, ALoanEndsResetWhicheverWayItsBorrowerLeaves) {
  Statement* lent = nullptr;
  auto read_first = [&]() -> Result<int64_t> {
    auto stmt = conn_.prepare_cached(kLookup);
    if (!stmt) return std::unexpected(stmt.error());
    lent = &**stmt;
    (*stmt)->bind(1, "b");
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    return (*stmt)->column_int(0);  // leaves mid-read, without resetting
  };
  ASSERT_EQ(read_first(), 2);
  EXPECT_EQ(quil::testing::busy_statements(conn_), std::vector<std::string>{});

  // No read snapshot stayed open: another writer's commit is seen, and this
  // connection can write after it.
  Connection other = open();
  EXPECT_EQ(quil::testing::exec_error(other, "INSERT INTO t VALUES ('c', 3)"), "");
  EXPECT_EQ(quil::testing::scalar(conn_, "SELECT COUNT(*) FROM t"), "3");
  EXPECT_EQ(quil::testing::exec_error(conn_, "INSERT INTO t VALUES ('d', 4)"), "");

  // The next loan is the same statement, started over and unbound.
  auto again = conn_.prepare_cached(kLookup);
  ASSERT_TRUE(again);
  EXPECT_EQ(&**again, lent);
  ASSERT_TRUE((*again)->step().value_or(false));
  EXPECT_EQ((*again)->column_int(0), 1);  // ?1 is NULL again: every row matches
}

TEST_F(PreparedCache, ASecondLoanOfTheSameTextWhileOneIsOutGetsAStatementOfItsOwn) {
  auto outer = conn_.prepare_cached(kLookup);
  ASSERT_TRUE(outer);
  std::vector<int64_t> pairs;
  while ((*outer)->step().value_or(false)) {
    auto inner = conn_.prepare_cached(kLookup);
    ASSERT_TRUE(inner);
    EXPECT_NE(&**inner, &**outer);
    (*inner)->bind(1, "b");
    ASSERT_TRUE((*inner)->step().value_or(false));
    pairs.push_back((*outer)->column_int(0) * 10 + (*inner)->column_int(0));
  }
  // The inner loans ending did not reset the outer read.
  EXPECT_EQ(pairs, (std::vector<int64_t>{12, 22}));
}

TEST_F(PreparedCache, APreparationErrorIsReported) {
  auto bad = conn_.prepare_cached("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");
}

}  // namespace
}  // namespace quil::db
