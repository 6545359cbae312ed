// Sync ids for segments that have none, given after the store opened, in
// steps that each commit, so a fill cut short goes on at the next start.
#include "meetings/segment_sync_ids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace quil::meetings {
using namespace quil::db;
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

constexpr const char* kKeptId = "6f1c2d4e-0000-4000-8000-000000000001";

// A store as an older version left it: its segments (ids 1..count, every
// seventh one missing) without sync ids, NULL or empty, but one, and no
// unique index over them.
void write_old_store(const quil::testing::TempDir& dir, int count) {
  Connection conn = quil::testing::open_store(dir.path());
  exec(conn, "DROP INDEX idx_segments_sync_id; INSERT INTO meetings (id) VALUES ('m1');");
  exec(conn, "BEGIN");
  for (int id = 1; id <= count; ++id) {
    if (id % 7 == 0) continue;
    const std::string sync_id = id == 5 ? std::string("'") + kKeptId + "'" : id % 2 ? "NULL" : "''";
    exec(conn, "INSERT INTO segments (id, meeting_id, start_sec, text, sync_id) VALUES (" + std::to_string(id) +
                   ", 'm1', " + std::to_string(id) + ", '発言" + std::to_string(id) + "', " + sync_id + ")");
  }
  exec(conn, "COMMIT");
}

bool sync_id_index_exists(Connection& conn) {
  return scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_segments_sync_id'") == "1";
}

void expect_every_segment_has_its_own_id(Connection& conn) {
  const auto ids = column(conn, "SELECT sync_id FROM segments ORDER BY id");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "sync ids are unique";
  for (const auto& id : ids) {
    if (id.size() == 36) continue;  // a UUID given when the segment was stored
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_EQ(scalar(conn, "SELECT sync_id FROM segments WHERE id = 5"), kKeptId);
  EXPECT_TRUE(sync_id_index_exists(conn));
}

TEST(SegmentSyncIds, OpeningAnOldStoreLeavesTheFillToStartUpsBackgroundWork) {
  quil::testing::TempDir dir;
  write_old_store(dir, 50);
  Connection conn = quil::testing::open_store(dir.path());
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM segments WHERE sync_id IS NULL OR sync_id = ''"), "42");
  EXPECT_FALSE(sync_id_index_exists(conn));
  EXPECT_EQ(segment_sync_ids_wanted(conn), true);

  auto filled = fill_segment_sync_ids(conn);
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_TRUE(filled->done);
  EXPECT_EQ(filled->filled, 42);
  expect_every_segment_has_its_own_id(conn);
  EXPECT_EQ(segment_sync_ids_wanted(conn), false);

  // Done once: the next fill finds nothing through the index and changes nothing.
  const auto ids = column(conn, "SELECT sync_id FROM segments ORDER BY id");
  auto again = fill_segment_sync_ids(conn);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->done);
  EXPECT_EQ(again->filled, 0);
  EXPECT_EQ(column(conn, "SELECT sync_id FROM segments ORDER BY id"), ids);
}

TEST(SegmentSyncIds, AFillCutShortGoesOnFromWhatIsLeft) {
  quil::testing::TempDir dir;
  write_old_store(dir, 50);
  std::vector<std::string> given_first;
  {
    Connection conn = quil::testing::open_store(dir.path());
    SyncIdFill at;
    for (int step = 0; step < 2; ++step) {
      auto next = fill_segment_sync_ids_step(conn, at, 10);
      ASSERT_TRUE(next) << next.error().message();
      at = *next;
    }
    EXPECT_FALSE(at.done);
    EXPECT_EQ(at.after_id, 20);
    given_first = column(conn, "SELECT sync_id FROM segments WHERE id <= 20 ORDER BY id");
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM segments WHERE id <= 20 AND (sync_id IS NULL OR sync_id = '')"), "0");
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM segments WHERE id > 20 AND (sync_id IS NULL OR sync_id = '')"), "25");
  }  // the program ends here, its fill not done

  Connection conn = quil::testing::open_store(dir.path());
  // A segment stored meanwhile comes with an id of its own.
  exec(conn, "INSERT INTO segments (id, meeting_id, text, sync_id) VALUES (60, 'm1', '新しい', '0f0e0d0c-0000-4000-8000-000000000060')");
  auto filled = fill_segment_sync_ids(conn, [] { return true; });
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_TRUE(filled->done);
  EXPECT_EQ(filled->filled, 25);
  EXPECT_EQ(column(conn, "SELECT sync_id FROM segments WHERE id <= 20 ORDER BY id"), given_first);
  EXPECT_EQ(scalar(conn, "SELECT sync_id FROM segments WHERE id = 60"), "0f0e0d0c-0000-4000-8000-000000000060");
  expect_every_segment_has_its_own_id(conn);
}

// A writer that has to wait for the store during the fill (a command
// holding the shared connection) waits for the step under way, not for
// step after step. Each look counts the segments given an id as it asks for
// the store and once it has it; one that asked just as a step committed
// may see the next one too.
TEST(SegmentSyncIds, AWriterWaitingDuringTheFillGoesInBeforeTheNextStep) {
  quil::testing::TempDir dir;
  constexpr int kSegments = static_cast<int>(kSyncIdFillSpan) * 40;
  write_old_store(dir, kSegments);
  auto filler = Connection::open((dir.path() / kDbFileName).string());
  auto writer = Connection::open((dir.path() / kDbFileName).string());
  ASSERT_TRUE(filler && writer);
  exec(*writer, "CREATE TABLE writes_meanwhile (given_before INTEGER, given_after INTEGER)");
  std::atomic<bool> done{false};
  std::thread fill([&] {
    auto filled = fill_segment_sync_ids(*filler);
    EXPECT_TRUE(filled && filled->done);
    done = true;
  });
  const std::string given = "SELECT COUNT(*) FROM segments WHERE sync_id IS NOT NULL AND sync_id <> ''";
  std::vector<std::pair<int, int>> waited;
  bool failed = false;
  while (!done.load() && !failed) {
    const int before = std::stoi(scalar(*writer, given));
    auto write = Transaction::begin(*writer, Transaction::Mode::Immediate);
    if (!write) {
      ADD_FAILURE() << write.error().message();
      break;
    }
    const int after = std::stoi(scalar(*writer, given));
    failed = !writer->execute("INSERT INTO writes_meanwhile VALUES (?1, ?2)", int64_t{before}, int64_t{after}) ||
             !write->commit();
    if (after > before) waited.emplace_back(before, after);
  }
  fill.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(sync_id_index_exists(*writer));
  ASSERT_FALSE(waited.empty()) << "no writer met a step under way";
  EXPECT_LE(quil::testing::typical_progress_while_waiting(waited), 2 * static_cast<int>(kSyncIdFillSpan));
}

TEST(SegmentSyncIds, ASegmentAnotherProgramWroteWithoutAnIdGetsOneAtTheNextFill) {
  quil::testing::TempDir dir;
  Connection conn = quil::testing::open_store(dir.path());
  ASSERT_TRUE(sync_id_index_exists(conn)) << "a new store has the index from the start";
  exec(conn, R"(
    INSERT INTO meetings (id) VALUES ('m1');
    INSERT INTO segments (meeting_id, text, sync_id) VALUES ('m1', 'a', 'kept'), ('m1', 'b', NULL), ('m1', 'c', '');
  )");
  EXPECT_EQ(segment_sync_ids_wanted(conn), true);
  auto filled = fill_segment_sync_ids(conn);
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_TRUE(filled->done);
  EXPECT_EQ(filled->filled, 2);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM segments WHERE length(sync_id) = 32"), "2");
  EXPECT_EQ(scalar(conn, "SELECT sync_id FROM segments WHERE text = 'a'"), "kept");
}

TEST(SegmentSyncIds, TwoSegmentsSharingAnIdStopTheFillAndLoseNothing) {
  quil::testing::TempDir dir;
  {
    Connection conn = quil::testing::open_store(dir.path());
    exec(conn, R"(
      DROP INDEX idx_segments_sync_id;
      INSERT INTO meetings (id) VALUES ('m1');
      INSERT INTO segments (meeting_id, text, sync_id) VALUES ('m1', 'a', 'twin'), ('m1', 'b', 'twin'), ('m1', 'c', NULL);
    )");
  }
  Connection conn = quil::testing::open_store(dir.path());
  auto filled = fill_segment_sync_ids(conn);
  ASSERT_FALSE(filled);
  EXPECT_NE(filled.error().message().find("UNIQUE"), std::string::npos) << filled.error().message();
  EXPECT_EQ(column(conn, "SELECT text || ':' || COALESCE(sync_id, '<null>') FROM segments ORDER BY id"),
            (std::vector<std::string>{"a:twin", "b:twin", "c:<null>"}));
  EXPECT_FALSE(sync_id_index_exists(conn));
}

}  // namespace
}  // namespace quil::meetings
