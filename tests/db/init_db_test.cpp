// The store's floor on its own: init_db makes the preference rows' table
// and nothing of any module, with the pragmas every connection carries; the
// table probe and the shared connection's broken lock.
#include "db/db.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::TempDir;

Connection open_floor(const TempDir& dir) {
  auto conn = init_db(dir.path());
  if (!conn) throw std::runtime_error("init_db failed: " + conn.error().message());
  return std::move(*conn);
}

TEST(InitDb, MakesTheFloorsTableAndNoModulesOnAnyOpen) {
  TempDir dir;
  for (int open = 0; open < 2; ++open) {
    Connection conn = open_floor(dir);
    EXPECT_EQ(column(conn, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"table preferences", "index sqlite_autoindex_preferences_1"}));
  }
}

TEST(InitDb, ConnectionCarriesTheStorePragmas) {
  TempDir dir;
  Connection conn = open_floor(dir);
  EXPECT_EQ(scalar(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(conn, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(scalar(conn, "PRAGMA cache_size"), "-20000");
  EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), "1");
}

// Many connections of the program writing in turn: each commit wakes every
// waiting writer at once, and the ones that lose the race wait again. A
// writer may lose many races in a row; it gives up only once it has waited
// the whole busy timeout, never after so many wakes.
TEST(InitDb, WritersTakingTurnsWaitForTheLockHoweverOftenTheyAreWoken) {
  TempDir dir;
  {
    Connection conn = open_store(dir);
    exec(conn, "CREATE TABLE turns (writer INTEGER, n INTEGER)");
  }
  constexpr int kWriters = 24;
  constexpr int kTurns = 150;
  std::atomic<int> refused{0};
  std::string first_error;
  std::mutex error_mutex;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto conn = Connection::open((dir.path() / kDbFileName).string());
      if (!conn) {
        ++refused;
        return;
      }
      auto refuse = [&](const DbError& error) {
        ++refused;
        std::lock_guard lock(error_mutex);
        if (first_error.empty()) first_error = error.message();
      };
      for (int n = 0; n < kTurns; ++n) {
        auto turn = Transaction::begin(*conn, Transaction::Mode::Immediate);
        if (!turn) {
          refuse(turn.error());
          continue;
        }
        if (auto wrote = conn->execute("INSERT INTO turns VALUES (?1, ?2)", int64_t{w}, int64_t{n}); !wrote) {
          refuse(wrote.error());
          continue;
        }
        if (auto done = turn->commit(); !done) refuse(done.error());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(refused.load(), 0) << first_error;
  Connection conn = open_store(dir);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM turns"), std::to_string(kWriters * kTurns));
}

TEST(InitDb, OpenFailureIsReported) {
  TempDir dir;
  auto conn = init_db(dir.path() / "missing" / "deeper");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "unable to open database file");
}

TEST(TableExists, AnswersFalseForMissingNamesAndViews) {
  TempDir dir;
  Connection conn = open_floor(dir);
  exec(conn, "CREATE VIEW v AS SELECT 1");
  EXPECT_TRUE(sqlite_table_exists(conn, "preferences"));
  EXPECT_FALSE(sqlite_table_exists(conn, "meetings"));  // a module's, which the floor does not make
  EXPECT_FALSE(sqlite_table_exists(conn, "v"));
  EXPECT_FALSE(sqlite_table_exists(conn, "preferences' OR '1'='1"));
}

TEST(DbState, BrokenLockAnswersLockErrorToEveryLaterBorrower) {
  TempDir dir;
  DbState state(open_floor(dir));
  try {
    auto held = state.lock();
    throw std::runtime_error("crash inside a store operation");
  } catch (const std::runtime_error&) {
  }
  auto next = state.lock();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(lock_error_text(next.error()), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quil::db
