// Copying the write-ahead log into the store file: a commit copies it once
// enough of it is not copied yet, and a long writer's copies between its
// batches let the log start over however the store's other commands come.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/lock_waits.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

namespace fs = std::filesystem;
using quil::testing::exec;
using quil::testing::scalar;

class LogCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = open();
    exec(writer_, "CREATE TABLE pages (body BLOB)");
    ASSERT_TRUE(copy_log_into_store(writer_));
  }

  fs::path store() const { return dir_.path() / kDbFileName; }
  Connection open() {
    auto conn = init_db(dir_.path());
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }
  // About one page of the store per row, in one transaction.
  void write_pages(Connection& conn, int pages) {
    exec(conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                           "INSERT INTO pages SELECT randomblob(3900) FROM n",
                           pages));
  }
  // The rows the store file holds by itself, without its log: what the
  // copies have put there.
  int64_t rows_in_the_file_alone() {
    quil::testing::TempDir elsewhere;
    fs::copy_file(store(), elsewhere.path() / "alone.db");
    auto alone = Connection::open((elsewhere.path() / "alone.db").string());
    EXPECT_TRUE(alone);
    return std::stoll(scalar(*alone, "SELECT COUNT(*) FROM pages"));
  }

  quil::testing::TempDir dir_;
  Connection writer_;
};

// A reader that began before the last copy, while the log held pages the
// file did not, keeps the log from starting over. A commit to such a long
// log copies it only once it holds a thousand pages more than were copied:
// copying at every commit of a long log put a copy, with its two syncs,
// into every command that wrote beside a long writer.
TEST_F(LogCopy, ACommitCopiesTheLogOnlyOnceAThousandPagesAreNotCopiedYet) {
  Connection early = open();
  exec(early, "BEGIN");
  EXPECT_EQ(scalar(early, "SELECT COUNT(*) FROM pages"), "0");  // the file alone: nothing is copied past it
  write_pages(writer_, 1100);
  Connection reader = open();
  exec(reader, "BEGIN");
  EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM pages"), "1100");  // reads from the log
  exec(early, "COMMIT");
  Connection store = open();
  ASSERT_TRUE(store.copy_log(1 << 30));  // what a long writer does between its batches, with no start over
  EXPECT_EQ(rows_in_the_file_alone(), 1100);

  write_pages(writer_, 1);  // the reader keeps this write from starting the log over
  exec(reader, "COMMIT");
  write_pages(writer_, 1);
  EXPECT_EQ(rows_in_the_file_alone(), 1100);
  write_pages(writer_, 1000);
  EXPECT_EQ(rows_in_the_file_alone(), 2102);
}

// While a long writer on another thread copies the log between its
// transactions, a commit that finds a thousand pages not copied leaves them
// to it instead of copying them, with the file's syncs, while its caller
// waits; the long writer's own commits copy as before, and once it is done
// so do everyone's.
TEST_F(LogCopy, ACommitLeavesTheCopyToALongWriterOnAnotherThread) {
  std::promise<void> marked, release, wrote, finish;
  std::thread long_writer([&] {
    Connection own = open();
    {
      const LongWriterScope copies_between_batches;
      marked.set_value();
      release.get_future().wait();
      write_pages(own, 1);  // its own commit copies all the log holds
      wrote.set_value();
      finish.get_future().wait();
    }
  });
  marked.get_future().wait();
  write_pages(writer_, 1100);
  EXPECT_EQ(rows_in_the_file_alone(), 0);
  release.set_value();
  wrote.get_future().wait();
  EXPECT_EQ(rows_in_the_file_alone(), 1101);
  finish.set_value();
  long_writer.join();
  write_pages(writer_, 1100);
  EXPECT_EQ(rows_in_the_file_alone(), 2201);
}

// A long writer in batches, each copied and then the waiting writers let
// in, beside a command that opens the store, writes a row and closes, one
// call after the other: each call reads from a log the last batch filled,
// so the log never starts over by itself. The long writer's copies start it
// over once it is long, and it stays about that long instead of holding
// every batch.
TEST_F(LogCopy, ALongWritersCopiesKeepTheLogShortBesideCommandsThatKeepComing) {
  constexpr int kBatches = 120;
  constexpr int kPagesPerBatch = 25;
  constexpr int kStartOverAt = 200;
  exec(writer_, "CREATE TABLE calls (n INTEGER)");
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread command([&] {
    while (!done) {
      Connection conn = open();
      auto wrote = conn.execute("INSERT INTO calls VALUES (?1)", int64_t{calls++});
      EXPECT_TRUE(wrote) << wrote.error().message();
    }
  });
  for (int batch = 0; batch < kBatches; ++batch) {
    exec(writer_, "BEGIN IMMEDIATE");
    exec(writer_, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                              "INSERT INTO pages SELECT randomblob(3900) FROM n",
                              kPagesPerBatch));
    exec(writer_, "COMMIT");
    ASSERT_TRUE(writer_.copy_log(kStartOverAt));
    let_waiting_writers_in();
  }
  done = true;
  command.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(scalar(writer_, "SELECT COUNT(*) FROM pages"), std::to_string(kBatches * kPagesPerBatch));
  // The log's file keeps the length the log had at its longest.
  const auto longest_pages = static_cast<int64_t>(fs::file_size(fs::path(store().string() + "-wal")) / 4096);
  EXPECT_LT(longest_pages, kBatches * kPagesPerBatch / 2);
}

}  // namespace
}  // namespace quil::db
