// A large CSV import written in short transactions: the store's other
// commands get in between the batches, and a reader sees all of the file's
// rows or none of them, whether the import ends well, the store refuses its
// last row, or the program is killed between two batches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "app/store.hpp"
#include "benchmark/csv_import.hpp"
#include "benchmark/startup.hpp"
#include "benchmark/store.hpp"
#include "benchmark_fixture.hpp"
#include "db/db.hpp"
#include "support/killed_child.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/waits.hpp"
#include "tags/commands.hpp"

namespace quil::benchmark {
namespace {

// rows well-formed records, each its own event ("Event <n>", from first on).
std::string batches_csv(int rows, int first = 0) {
  std::string out = fixture::kCsvHeader;
  for (int i = first; i < first + rows; ++i) {
    out += "2024-03-01,frieren_s1,pv_release,action,Event " + std::to_string(i) + ",d,US,en,https://x.example/" +
           std::to_string(i) + ",1,,,,A" + std::to_string(i) + "\n";
  }
  return out;
}

class ImportBatches : public fixture::BenchmarkStoreTest {
 protected:
  // Every row of the table, seen or not.
  int64_t stored_rows() {
    db::Connection conn = open();
    return std::stoll(quil::testing::scalar(conn, "SELECT COUNT(*) FROM benchmark_timeline_events"));
  }
  int64_t pending_marks() {
    db::Connection conn = open();
    return std::stoll(quil::testing::scalar(conn, "SELECT COUNT(*) FROM benchmark_pending_imports"));
  }
  int64_t visible_rows() {
    auto count = count_events(db_path());
    EXPECT_TRUE(count) << count.error();
    return count.value_or(-1);
  }
};

TEST_F(ImportBatches, TheStoreRefusingTheLastRowLeavesTheStoreAsItWas) {
  ASSERT_TRUE(bulk_insert_events(db_path(), std::vector<BenchmarkEvent>{fixture::event_of(
                                                "frieren_s1", "2024-01-01", "Before", "https://before.example/")}));
  {
    db::Connection conn = open();
    quil::testing::exec(conn,
                        "CREATE TRIGGER refuse_last BEFORE INSERT ON benchmark_timeline_events WHEN NEW.title = 'Event 4999'"
                        " BEGIN SELECT RAISE(ABORT, 'the last row is refused'); END");
  }
  std::vector<size_t> committed;
  ImportOptions options;
  options.batch_rows = 2'000;
  options.after_batch = [&](size_t written) { committed.push_back(written); };
  auto report = import_csv_to_db(write_file("in.csv", batches_csv(5'000)), db_path(), options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "import_events: insert_event failed: the last row is refused");
  // Two batches had been committed before the refusal; none of them stayed.
  EXPECT_EQ(committed, (std::vector<size_t>{2'000, 4'000}));
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(visible_rows(), 1);
  EXPECT_EQ(pending_marks(), 0);
}

TEST_F(ImportBatches, AKilledImportShowsNothingAndTheNextStartRemovesItsRows) {
  const std::string csv = write_file("in.csv", batches_csv(5'000));
  ASSERT_TRUE(count_events(db_path()));  // the tables exist before the fork
  EXPECT_TRUE(quil::testing::kill_at_tripwire([&](int report_fd) {
    ImportOptions options;
    options.batch_rows = 1'000;
    options.after_batch = [&](size_t written) {
      if (written == 3'000) quil::testing::stop_at_tripwire(report_fd);
    };
    (void)import_csv_to_db(csv, db_path(), options);
    _exit(0);
  }));
  // Three batches lie in the file, and no read sees them.
  EXPECT_EQ(stored_rows(), 3'000);
  EXPECT_EQ(visible_rows(), 0);
  auto listed = list_events(db_path(), {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // The next start (no file to import this time) removes them.
  quil::testing::ScopedEnv env;
  env.set("HOME", (dir_.path() / "no-home").string());
  auto_import_if_needed(db_path());
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_EQ(pending_marks(), 0);
  // The same file again stores every row: none counts as a duplicate of the dead import's.
  auto report = import_csv_to_db(csv, db_path());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->inserted, 5'000u);
  EXPECT_EQ(report->skipped, 0u);
  EXPECT_EQ(visible_rows(), 5'000);
}

TEST_F(ImportBatches, AStoreCommandGetsInBetweenTheBatchesAndSeesNoneOfTheFileYet) {
  ASSERT_TRUE(app::open_store(dir_.path()));
  ASSERT_EQ(db_path(), (dir_.path() / db::kDbFileName).string());
  std::vector<std::string> order;
  ImportOptions options;
  options.batch_rows = 2'000;
  options.after_batch = [&](size_t written) {
    order.push_back("batch " + std::to_string(written));
    if (written != 2'000) return;
    auto tag = tags::cmd::create_tag(dir_.path(), "取り込み中に作ったタグ");
    order.push_back(tag ? "tag created" : "tag failed: " + tag.error().message());
    order.push_back("visible " + std::to_string(visible_rows()));
  };
  auto report = import_csv_to_db(write_file("in.csv", batches_csv(6'000)), db_path(), options);
  ASSERT_TRUE(report) << report.error().message();
  order.push_back("import answered");
  EXPECT_EQ(order, (std::vector<std::string>{"batch 2000", "tag created", "visible 0", "batch 4000", "batch 6000",
                                             "import answered"}));
  EXPECT_EQ(visible_rows(), 6'000);
  auto tags = tags::cmd::get_tags(dir_.path());
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0]["name"], "取り込み中に作ったタグ");
}

// A writer that has to wait for the store while a large import runs (a
// command holding the shared connection, which every other command then
// waits for) waits for the batch under way, not for batch after batch: the
// import lets it in before its next batch; and a batch that could hold the
// whole file ends for it once the batch wrote the rows it writes at least.
// Each look counts the rows stored (seen or not) as it asks for the store
// and once it has it; one that asked just as a batch committed may see the
// next one too.
TEST_F(ImportBatches, AWriterWaitingDuringTheImportGoesInBeforeTheNextBatch) {
  struct Case {
    const char* name;
    size_t batch_rows;
    size_t rows_before_letting_in;
    int most_typical_progress;
  };
  const Case cases[] = {
      {"batches of 1,000 rows", 1'000, kImportRowsBeforeLettingIn, 2'000},
      {"one batch for the whole file while no writer waits", 30'000, 1'000, 2'000},
  };
  ASSERT_TRUE(app::open_store(dir_.path()));
  ASSERT_TRUE(count_events(db_path()));  // the tables exist before the import starts
  db::Connection writer = open();
  quil::testing::exec(writer, "CREATE TABLE writes_meanwhile (rows_before INTEGER, rows_after INTEGER)");
  int imported = 0;
  for (const Case& c : cases) {
    const std::string csv = write_file("in.csv", batches_csv(30'000, imported));
    std::atomic<bool> done{false};
    std::thread import([&] {
      ImportOptions options;
      options.batch_rows = c.batch_rows;
      options.rows_before_letting_in = c.rows_before_letting_in;
      auto report = import_csv_to_db(csv, db_path(), options);
      EXPECT_TRUE(report) << c.name << ": " << report.error().message();
      done = true;
    });
    const std::string stored = "SELECT COUNT(*) FROM benchmark_timeline_events";
    std::vector<std::pair<int, int>> waited;
    bool failed = false;
    while (!done.load() && !failed) {
      const int before = std::stoi(quil::testing::scalar(writer, stored));
      auto write = db::Transaction::begin(writer, db::Transaction::Mode::Immediate);
      if (!write) {
        ADD_FAILURE() << c.name << ": " << write.error().message();
        break;
      }
      const int after = std::stoi(quil::testing::scalar(writer, stored));
      failed = !writer.execute("INSERT INTO writes_meanwhile VALUES (?1, ?2)", int64_t{before}, int64_t{after}) ||
               !write->commit();
      if (after > before) waited.emplace_back(before, after);
    }
    import.join();
    imported += 30'000;
    EXPECT_FALSE(failed) << c.name;
    EXPECT_EQ(visible_rows(), imported) << c.name;
    ASSERT_FALSE(waited.empty()) << c.name << ": no writer met a batch under way";
    EXPECT_LE(quil::testing::typical_progress_while_waiting(waited), c.most_typical_progress) << c.name;
  }
}

}  // namespace
}  // namespace quil::benchmark
