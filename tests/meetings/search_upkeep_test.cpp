// Merging the transcript index's pieces: done in steps, ends in one piece,
// and changes no search result.
#include "meetings/search_upkeep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "meetings/search.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::meetings {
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

}  // namespace
}  // namespace quil::meetings
