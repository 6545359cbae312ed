// Merging the transcript index's pieces: done in steps, ends in one piece,
// and changes no search result.
#include "search/search_upkeep.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "search/search.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace quil::search {
namespace {

using quil::testing::exec;
using quil::testing::open_store;
using quil::testing::TempDir;

const std::vector<std::string> kMeetingTexts = {
    "来週までに見積もりを確認します", "予算と見積もり、見積もり", "えーと、見積もりは来週です",
    "納期の調整をお願いします", "見積もりの予算", "来週までに確認します。納期の件は田中さんから",
};

// What every search answers, as JSON.
std::string search_answers(db::Connection& conn) {
  std::string out;
  for (const char* query : {"見積もり", "来週まで", "見積もり 予算", "納期", "確認します", "見積"}) {
    for (int64_t limit : {3, 20, -1}) {
      auto hits = search_transcripts(conn, query, limit);
      EXPECT_TRUE(hits) << query;
      if (!hits) continue;
      OrderedJson all = OrderedJson::array();
      for (const SearchResult& hit : *hits) all.push_back(hit);
      out += all.dump() + "\n";
    }
  }
  return out;
}

TEST(SearchIndexUpkeep, MergesAnIndexWrittenInManySmallTransactionsIntoOnePieceWithTheSameResults) {
  TempDir dir;
  db::Connection conn = open_store(dir.path());
  // One transaction per meeting, as recordings are stored.
  for (int m = 0; m < 60; ++m) {
    exec(conn, "BEGIN");
    exec(conn, fmt::format("INSERT INTO meetings (id, title, date) VALUES ('m{0}', 'm{0}', '2026-01-{1:02}')", m,
                           m % 28 + 1));
    for (int s = 0; s < 8; ++s) {
      auto done = conn.execute("INSERT INTO segments (meeting_id, start_sec, text) VALUES (?1, ?2, ?3)",
                               fmt::format("m{}", m), s * 2.0, kMeetingTexts[(m * 7 + s) % kMeetingTexts.size()]);
      ASSERT_TRUE(done) << done.error().message();
    }
    exec(conn, "COMMIT");
  }
  auto pieces = search_index_pieces(conn);
  ASSERT_TRUE(pieces) << pieces.error().message();
  ASSERT_GT(*pieces, 1);
  const std::string before = search_answers(conn);

  int steps = 0;
  for (;;) {
    auto more = merge_search_index_step(conn, 1);
    ASSERT_TRUE(more) << more.error().message();
    ++steps;
    if (!*more || steps == 10'000) break;
  }
  pieces = search_index_pieces(conn);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, 1);
  EXPECT_GT(steps, 2);  // a step is bounded, not the whole merge
  EXPECT_EQ(search_answers(conn), before);

  auto again = merge_search_index_step(conn);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The index's stored merge settings, as "key=value" rows.
std::string merge_settings(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT k, v FROM segments_fts_config WHERE k IN ('automerge', 'crisismerge') ORDER BY k");
  EXPECT_TRUE(stmt);
  std::string out;
  while (stmt) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out += stmt->column_text(0) + "=" + stmt->column_text(1) + ";";
  }
  return out;
}

// One meeting of segments in a transaction of its own: one small piece.
void write_meeting(db::Connection& conn, int m) {
  exec(conn, fmt::format("INSERT INTO meetings (id, title, date) VALUES ('m{0}', 'm{0}', '2026-02-01')", m));
  for (int s = 0; s < 3; ++s) {
    auto done = conn.execute("INSERT INTO segments (meeting_id, start_sec, text) VALUES (?1, ?2, ?3)",
                             fmt::format("m{}", m), s * 2.0, kMeetingTexts[(m + s) % kMeetingTexts.size()]);
    ASSERT_TRUE(done) << done.error().message();
  }
}

// FTS5 merges a level of 16 pieces at the commit that makes it 16: a
// held write adds its piece and merges nothing, and the settings stored
// before (FTS5's defaults, or the user's own) are stored after, whether
// the write commits or rolls back.
TEST(SearchIndexUpkeep, AWriteWithMergesHeldAddsItsPieceUnmergedAndKeepsTheStoredSettings) {
  struct Case {
    const char* stored;  // settings written before, "" for none
    bool held;
    bool commit;
  };
  for (const Case& c : {Case{"", true, true}, Case{"", true, false}, Case{"", false, true},
                        Case{"automerge=8;crisismerge=20;", true, true}}) {
    SCOPED_TRACE(fmt::format("stored '{}' held {} commit {}", c.stored, c.held, c.commit));
    TempDir dir;
    db::Connection conn = open_store(dir.path());
    if (*c.stored != '\0') {
      exec(conn, "INSERT INTO segments_fts(segments_fts, rank) VALUES('automerge', 8)");
      exec(conn, "INSERT INTO segments_fts(segments_fts, rank) VALUES('crisismerge', 20)");
    }
    ASSERT_EQ(merge_settings(conn), c.stored);
    const int64_t crisis = *c.stored != '\0' ? 20 : 16;
    int m = 0;
    for (auto pieces = search_index_pieces(conn); pieces && *pieces < crisis - 1; pieces = search_index_pieces(conn)) {
      exec(conn, "BEGIN");
      write_meeting(conn, m++);
      exec(conn, "COMMIT");
      ASSERT_LT(m, 200);
    }
    const int64_t before = *search_index_pieces(conn);
    ASSERT_EQ(before, crisis - 1);

    exec(conn, "BEGIN IMMEDIATE");
    std::optional<SearchIndexMergesHeld> held;
    if (c.held) {
      auto hold = hold_search_index_merges(conn);
      ASSERT_TRUE(hold) << hold.error().message();
      held = *hold;
    }
    write_meeting(conn, 999);
    exec(conn, "DELETE FROM segments WHERE meeting_id = 'm0'");
    if (held) {
      auto released = release_search_index_merges(conn, *held);
      ASSERT_TRUE(released) << released.error().message();
    }
    exec(conn, c.commit ? "COMMIT" : "ROLLBACK");

    EXPECT_EQ(merge_settings(conn), c.stored);
    auto after = search_index_pieces(conn);
    ASSERT_TRUE(after);
    if (!c.commit) EXPECT_EQ(*after, before);
    else if (c.held) EXPECT_GT(*after, before);
    else EXPECT_LT(*after, before);  // the fixture meets FTS5's merge
    exec(conn, "INSERT INTO segments_fts(segments_fts) VALUES('integrity-check')");
    auto hits = search_transcripts(conn, "見積もり", -1);
    ASSERT_TRUE(hits);
    const bool deleted_found = std::ranges::any_of(*hits, [](const SearchResult& hit) { return hit.meeting_id == "m0"; });
    EXPECT_EQ(deleted_found, !c.commit);
  }
}

// A writer that comes to wait for the store while the background merge
// pauses between two steps (a command waiting behind another connection's
// write) goes before the next step: the merge does not even ask for the
// store while the writer waits.
TEST(SearchIndexUpkeep, AWriterWaitingBetweenTwoMergeStepsGoesInBeforeTheNextOne) {
  TempDir dir;
  db::Connection conn = open_store(dir.path());
  exec(conn, "INSERT INTO segments_fts(segments_fts, rank) VALUES('automerge', 0)");  // left in pieces
  for (int m = 0; m < 20; ++m) {
    exec(conn, "BEGIN");
    write_meeting(conn, m);
    exec(conn, "COMMIT");
  }
  auto merger = db::Connection::open((dir.path() / db::kDbFileName).string());
  auto holder = db::Connection::open((dir.path() / db::kDbFileName).string());
  ASSERT_TRUE(merger && holder);
  std::atomic<int> steps_committed{0};
  sqlite3_commit_hook(
      merger->raw(),
      [](void* steps) {
        ++*static_cast<std::atomic<int>*>(steps);
        return 0;
      },
      &steps_committed);
  quil::testing::WriterWaitingBetweenSteps waiting(*holder, conn, [&] { return steps_committed.load(); });
  bool arrived = false;
  const util::Sleeper pause = [&](std::chrono::milliseconds) {
    if (!std::exchange(arrived, true)) waiting.arrive();
  };
  std::thread merge([&] {
    for (;;) {
      auto more = merge_search_index_step_and_let_writers_in(*merger, pause, 1);
      EXPECT_TRUE(more) << more.error().message();
      if (!more || !*more) break;
    }
  });
  waiting.let_go();
  merge.join();
  ASSERT_TRUE(arrived) << "the merge took one step";
  EXPECT_EQ(waiting.waiting_as_the_long_writer_slept(), 1) << "the merge asked for the store beside the writer";
  EXPECT_EQ(waiting.progress_as_the_writer_wrote(), 1);
  EXPECT_EQ(search_index_pieces(conn).value_or(-1), 1);
}

}  // namespace
}  // namespace quil::search
