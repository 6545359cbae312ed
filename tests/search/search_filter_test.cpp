// The text filter of the substring search: which blocks of segment ids can
// hold a text, and the substring search through it answering exactly what
// a LIKE over every segment answers, in the same order, while this and
// other connections change the segments after the filter was built.
#include "search/search_filter.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "search/search.hpp"
#include "support/busy_statements.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::search {
namespace {

using quil::testing::busy_statements;
using quil::testing::exec;
using quil::testing::open_store;
using quil::testing::TempDir;

using Hits = std::vector<std::pair<std::string, std::string>>;  // meeting id, segment text

class SearchFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open_store(dir_.path());
    const char* meetings[][2] = {{"a", "2025-01-01"}, {"b", "2025-03-01"}, {"c", "2025-02-01"}, {"d", "2025-04-01"}};
    for (const auto& [id, date] : meetings) {
      exec(conn_, fmt::format("INSERT INTO meetings (id, title, date) VALUES ('{}', '会議', '{}')", id, date));
    }
    exec(conn_, "INSERT INTO meetings (id, title, date, deleted_at) VALUES ('gone', '会議', '2025-05-01', '2025-06-01')");
    // Each meeting's segments sit in blocks of their own; "b" spans two.
    add(conn_, 1, "a", "予算の件で相談があります");
    add(conn_, 2, "a", "来週の予定");
    add(conn_, 1030, "b", "特許侵害の疑い");
    add(conn_, 1031, "b", "Quarterly REVIEW です");
    add(conn_, 4000, "b", "件名を確認");
    add(conn_, 2100, "c", "会議 予算 の話");
    add(conn_, 2101, "c", "えーと、予算");
    add(conn_, 3100, "d", "abc xyz");
    add(conn_, 5000, "gone", "侵害の件");
  }

  void TearDown() override { EXPECT_EQ(busy_statements(conn_), std::vector<std::string>{}); }

  static void add(db::Connection& conn, int64_t id, std::string_view meeting, std::string_view text) {
    auto done = conn.execute("INSERT INTO segments (id, meeting_id, start_sec, end_sec, text) VALUES (?1, ?2, ?1, ?1, ?3)",
                             id, meeting, text);
    ASSERT_TRUE(done) << done.error().message();
  }

  Hits search(std::string_view query, int64_t limit = 20) {
    auto found = search_transcripts(conn_, query, limit);
    EXPECT_TRUE(found) << query << ": " << found.error().message();
    Hits out;
    for (const auto& hit : found.value_or(std::vector<SearchResult>{})) out.emplace_back(hit.meeting_id, hit.segment_text);
    return out;
  }

  // What a LIKE over every live segment finds: newest meeting first, then by id.
  Hits scan(std::string_view query, int64_t limit = 20) {
    std::string pattern = "%";
    for (char c : query) pattern += (c == '%' || c == '_' || c == '\\') ? std::string{'\\', c} : std::string{c};
    pattern += '%';
    auto stmt = conn_.prepare(
        "SELECT s.meeting_id, s.text FROM segments s JOIN meetings m ON m.id = s.meeting_id "
        "WHERE s.text LIKE ?1 ESCAPE '\\' AND m.deleted_at IS NULL ORDER BY m.date DESC, m.id, s.id LIMIT ?2");
    EXPECT_TRUE(stmt);
    stmt->bind_all(pattern, limit);
    Hits out;
    while (stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0), stmt->column_text(1));
    return out;
  }

  void expect_same_as_scan(std::string_view when) {
    for (std::string_view query : {"侵害", "予算", "件", "review", "Re", "会議 予算", "該当", "x", "_", "の"}) {
      for (int64_t limit : {1, 2, 20}) {
        EXPECT_EQ(search(query, limit), scan(query, limit)) << when << ": " << query << " limit " << limit;
      }
    }
  }

  std::optional<std::vector<int64_t>> blocks(std::string_view text, size_t most = 100) {
    auto found = SegmentTextFilter::of(conn_).blocks_that_may_hold(conn_, text, most);
    EXPECT_TRUE(found) << found.error().message();
    return found.value_or(std::nullopt);
  }

  TempDir dir_;
  db::Connection conn_;
};

TEST_F(SearchFilter, KeepsTheBlocksThatHoldTheTextAndLeavesOutThoseWithoutIt) {
  struct Case {
    std::string_view text;
    std::vector<int64_t> blocks;
  } cases[] = {
      {"侵害", {1, 4}},          // the trashed meeting's block too: the walk leaves it out
      {"予算", {0, 2}},
      {"件", {0, 3, 4}},
      {"REVIEW", {1}},           // ASCII letters in either case, as LIKE
      {"ew", {1}},
      {"件を", {}},              // both characters occur, never side by side
      {"該当しない", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(blocks(c.text), c.blocks) << c.text;
  EXPECT_EQ(blocks("件", 2), std::nullopt) << "more blocks than asked for";
  EXPECT_EQ(blocks(std::string_view("a\0b", 3)), std::nullopt) << "LIKE ends a pattern at NUL";
}

TEST_F(SearchFilter, SubstringHitsMatchAScanOfEverySegmentAcrossChanges) {
  expect_same_as_scan("before the filter is built");
  EXPECT_FALSE(SegmentTextFilter::of(conn_).built());
  ASSERT_TRUE(blocks("侵害"));
  ASSERT_TRUE(SegmentTextFilter::of(conn_).built());
  expect_same_as_scan("through the filter");

  // This connection edits a segment of an old meeting and adds one in a new block.
  exec(conn_, "UPDATE segments SET text = '侵害の可能性' WHERE id = 2");
  add(conn_, 7000, "c", "再来週に侵害調査");
  expect_same_as_scan("after own edits");

  // Another connection (another writer process) inserts, updates and deletes.
  db::Connection other = open_store(dir_.path());
  add(other, 8000, "d", "侵害について");
  exec(other, "UPDATE segments SET text = '特許の件' WHERE id = 1030");
  exec(other, "DELETE FROM segments WHERE id = 2101");
  expect_same_as_scan("after another writer");

  // A change seen inside a transaction that is then rolled back.
  exec(conn_, "BEGIN");
  exec(conn_, "UPDATE segments SET text = '侵害' WHERE id = 3100");
  EXPECT_EQ(search("侵害"), scan("侵害"));
  exec(conn_, "ROLLBACK");
  expect_same_as_scan("after a rollback");
}

TEST_F(SearchFilter, AFilterBuiltOnAnotherConnectionServesThisOneAcrossLaterChanges) {
  db::Connection builder = open_store(dir_.path());
  ASSERT_TRUE(SegmentTextFilter::of(builder).build(builder));
  // Written after the build, before this connection takes the filter over.
  add(builder, 9000, "d", "侵害の続報");
  exec(conn_, "UPDATE segments SET text = '予定なし' WHERE id = 1030");
  ASSERT_TRUE(blocks("予算"));  // this connection has a filter of its own, as new as the file
  SegmentTextFilter::of(conn_).adopt(std::move(SegmentTextFilter::of(builder)));
  EXPECT_TRUE(SegmentTextFilter::of(conn_).built());
  EXPECT_EQ(blocks("侵害"), (std::vector<int64_t>{4, 8}));
  expect_same_as_scan("adopted");
  add(conn_, 9100, "a", "件の侵害");
  expect_same_as_scan("after a later edit");
}

TEST_F(SearchFilter, AFileWithoutBlockVersionsIsScanned) {
  exec(conn_, "DROP TABLE segments_text_versions");
  EXPECT_EQ(blocks("侵害"), std::nullopt);
  EXPECT_FALSE(SegmentTextFilter::of(conn_).built());
  expect_same_as_scan("no versions");
}

}  // namespace
}  // namespace quil::search
