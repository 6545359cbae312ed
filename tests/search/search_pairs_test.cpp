#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/store.hpp"
#include "search/search.hpp"
#include "search/search_filter.hpp"
#include "support/busy_statements.hpp"
#include "support/temp_dir.hpp"

namespace quil::search {
namespace {

using quil::testing::TempDir;

// Two-character searches over every meeting: once the connection's text
// filter is built (as the app's searches have it after start-up), and
// without it (quil-mcp never builds it; the app before start-up has).
class SearchPairs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }

  bool filtered() const { return GetParam(); }

  // Called once the library is written.
  void ready() {
    if (filtered()) {
      ASSERT_TRUE(SegmentTextFilter::of(conn_).build(conn_));
    }
  }

  void run(std::string_view sql) {
    auto done = conn_.exec_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  void meeting(std::string_view id, std::optional<std::string_view> date) {
    auto done = conn_.execute("INSERT INTO meetings (id, title, date, status) VALUES (?1, ?1, ?2, 'ready')", id, date);
    ASSERT_TRUE(done) << done.error().message();
  }

  void segment(std::string_view meeting_id, std::string_view text) {
    auto done = conn_.execute("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                              "VALUES (?1, 'A', 1, 2, ?2)",
                              meeting_id, text);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The walk's answer: every plain match, newest meeting first (a NULL
  // date last), by segment id within a meeting.
  std::vector<std::pair<std::string, std::string>> scanned(std::string_view pattern) {
    auto stmt = conn_.prepare(
        "SELECT s.meeting_id, s.text FROM segments s JOIN meetings m ON m.id = s.meeting_id "
        "WHERE m.deleted_at IS NULL AND s.text LIKE ?1 ESCAPE '\\' ORDER BY m.date IS NULL, m.date DESC, m.id, s.id");
    EXPECT_TRUE(stmt) << stmt.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    if (!stmt) return out;
    stmt->bind(1, pattern);
    while (stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0), stmt->column_text(1));
    return out;
  }

  std::vector<std::pair<std::string, std::string>> searched(std::string_view query, int64_t limit) {
    auto hits = search_transcripts(conn_, query, limit);
    EXPECT_TRUE(hits) << query << ": " << hits.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    for (const SearchResult& hit : hits.value_or(std::vector<SearchResult>{})) {
      out.emplace_back(hit.meeting_id, hit.segment_text);
    }
    EXPECT_EQ(quil::testing::busy_statements(conn_), std::vector<std::string>{}) << query;
    // Without the filter, a pair in few segments never reads every segment
    // text of the library (the filter's first use).
    if (!may_build_filter_) {
      EXPECT_EQ(SegmentTextFilter::of(conn_).built(), filtered()) << query;
    }
    return out;
  }

  TempDir dir_;
  db::Connection conn_;
  bool may_build_filter_ = false;
};

// A word of three characters or more that no segment holds: the index's
// empty answer stands, with no segment text read (without the filter),
// unless the index lacks rows, when LIKE still finds them.
TEST_P(SearchPairs, AWordNoSegmentHoldsIsAnsweredByTheIndexAloneWhileItHoldsEverySegment) {
  // More meetings than a walk reads before it turns to the filter.
  run("BEGIN");
  for (int m = 0; m < 600; ++m) {
    const std::string id = fmt::format("m{:03}", m);
    meeting(id, fmt::format("2025-{:02}-{:02}", 1 + m % 12, 1 + (m * 5) % 28));
    segment(id, "雑談です。");
  }
  run("COMMIT");
  segment("m000", "隠れた言葉とAbc-1");
  segment("m001", "A+B会議");
  ready();
  for (const char* query : {"存在しない言葉", "zzzq", "Abc2", "談です。雑", "quil-mcp", "zz-top"}) {
    EXPECT_EQ(searched(query, 20), (std::vector<std::pair<std::string, std::string>>{})) << query;
  }
  may_build_filter_ = true;
  // Punctuation may be read as the index's syntax: the text quoted whole
  // finds the row, and LIKE answers.
  for (const char* query : {"c-1", "とAbc-", "A+B会"}) {
    const auto want = scanned(fmt::format("%{}%", query));
    ASSERT_EQ(want.size(), 1u) << query;
    EXPECT_EQ(searched(query, 20), want) << query;
  }
  // On a new connection (no filter yet without it), once the index has lost a row.
  auto reopened = app::open_store(dir_.path());
  ASSERT_TRUE(reopened) << reopened.error().message();
  conn_ = std::move(*reopened);
  ready();
  run("INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', id, text FROM segments WHERE text LIKE '隠れた%'");
  EXPECT_EQ(searched("隠れた言葉", 20), (std::vector<std::pair<std::string, std::string>>{{"m000", "隠れた言葉とAbc-1"}}))
      << "a row the index lost is still found";
  EXPECT_EQ(searched("とAbc-", 20), (std::vector<std::pair<std::string, std::string>>{{"m000", "隠れた言葉とAbc-1"}}))
      << "nor with punctuation";
}

TEST_P(SearchPairs, HitsEqualAPlainScanAfterEachKindOfWrite) {
  meeting("old", "2025-01-01");
  meeting("new", "2025-03-01");
  meeting("same-b", "2025-02-01");
  meeting("same-a", "2025-02-01");
  meeting("undated", std::nullopt);
  segment("old", "予算の確認です。");
  segment("new", "今期の予算");           // the pair ends the text
  segment("same-b", "予算");               // the whole text
  segment("same-a", "来期予算を見直す");
  segment("undated", "予算案");
  segment("new", "ABcd と 50% の件");
  segment("old", "abは小文字");
  segment("same-a", "関係ない話");
  // The newest meeting is long: a short walk of the newest meetings cannot
  // answer, so the pair's postings do.
  meeting("long", "2026-06-01");
  run("BEGIN");
  for (int i = 0; i < 1100; ++i) segment("long", "雑談です。");
  run("COMMIT");
  ready();

  struct Write {
    const char* name;
    const char* sql;
  };
  const Write writes[] = {
      {"as written", "SELECT 1"},
      {"insert", "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('old', 'A', 9, 9, '再度予算')"},
      {"replace", "UPDATE segments SET text = '予定を変更' WHERE text = '来期予算を見直す'"},
      {"replace into the pair", "UPDATE segments SET text = 'ここで予算' WHERE text = '関係ない話'"},
      {"delete", "DELETE FROM segments WHERE text = '今期の予算'"},
      {"trash", "UPDATE meetings SET deleted_at = '2025-07-01T00:00:00+00:00' WHERE id = 'same-b'"},
      {"restore", "UPDATE meetings SET deleted_at = NULL WHERE id = 'same-b'"},
      {"another meeting", "INSERT INTO meetings (id, date, status) VALUES ('newest', '2025-09-01', 'ready');"
                          "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                          "VALUES ('newest', 'A', 0, 1, '予算')"},
      {"meeting moved later", "UPDATE meetings SET date = '2025-12-01' WHERE id = 'old'"},
      {"segment moved to another meeting", "UPDATE segments SET meeting_id = 'undated' WHERE text = '予算の確認です。'"},
      {"meeting removed outright", "DELETE FROM segments WHERE meeting_id = 'same-a'; DELETE FROM meetings WHERE id = 'same-a'"},
      {"dropped from the index behind its triggers' back",
       "INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', id, text FROM segments WHERE text = 'abは小文字'"},
  };
  // Query, its LIKE pattern.
  const std::pair<const char*, const char*> queries[] = {
      {"予算", "%予算%"}, {"ab", "%ab%"}, {"AB", "%ab%"}, {"0%", "%0\\%%"}, {"算案", "%算案%"}, {"ない", "%ない%"}};
  for (const Write& write : writes) {
    run(write.sql);
    for (const auto& [query, pattern] : queries) {
      const auto want = scanned(pattern);
      EXPECT_EQ(searched(query, -1), want) << write.name << ": " << query;
      const auto first_two = std::vector(want.begin(), want.begin() + std::min<ptrdiff_t>(2, std::ssize(want)));
      EXPECT_EQ(searched(query, 2), first_two) << write.name << ": " << query;
    }
  }
}

// A pair in more segments than the path without the filter reads, spread
// over more meetings than the first walk takes, still gets the walk's
// answer (in the end from the filter, built for it).
TEST_P(SearchPairs, ACommonPairOverManyMeetingsEqualsAPlainScan) {
  run("BEGIN");
  for (int m = 0; m < 600; ++m) {
    const std::string id = fmt::format("m{:03}", m);
    meeting(id, fmt::format("2025-{:02}-{:02}", 1 + m % 12, 1 + (m * 5) % 28));
    for (int k = 0; k < 4; ++k) segment(id, k == 3 ? "話を戻すと" : "その話をします");
  }
  run("COMMIT");
  ready();
  may_build_filter_ = true;
  const auto want = scanned("%話を%");
  ASSERT_EQ(want.size(), 2400u);
  EXPECT_EQ(searched("話を", 3), std::vector(want.begin(), want.begin() + 3));
  EXPECT_EQ(searched("話を", -1), want);
}

int count_steps(void* steps) {
  ++*static_cast<int64_t*>(steps);
  return 0;
}

// A pair in few segments is read from those segments, not from every
// segment of the blocks that hold it.
TEST_P(SearchPairs, ARarePairReadsOnlyTheSegmentsThatHoldIt) {
  meeting("m1", "2025-01-01");
  run("BEGIN");
  for (int i = 0; i < 3000; ++i) segment("m1", i % 1000 == 7 ? "ここで稀語が出ます。" : "いつもの話をします。");
  run("COMMIT");
  ready();
  int64_t steps = 0;
  sqlite3_progress_handler(conn_.raw(), 100, &count_steps, &steps);
  const auto hits = searched("稀語", -1);
  sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  EXPECT_EQ(hits.size(), 3u);
  // Reading the meeting's 3,000 segments with LIKE takes about 300
  // hundreds of virtual machine steps; the three holding the pair, a few.
  EXPECT_LT(steps, 30) << "hundreds of steps";
}

// A pair in a segment of each of many blocks (more than the filter alone
// could narrow) is still read from its postings: the meetings' order comes
// from memory, and only the segments that hold it are read.
TEST_P(SearchPairs, APairSpreadOverManyBlocksReadsOnlyItsSegments) {
  run("BEGIN");
  for (int m = 0; m < 90; ++m) {
    const std::string id = fmt::format("m{:02}", m);
    // Dates out of the order the segments were written in.
    meeting(id, fmt::format("2025-{:02}-{:02}", 1 + (m * 7) % 12, 1 + m % 28));
    for (int k = 0; k < 40; ++k) {
      auto done = conn_.execute("INSERT INTO segments (id, meeting_id, speaker, start_sec, end_sec, text) "
                                "VALUES (?1, ?2, 'A', ?3, ?3, ?4)",
                                int64_t{m} * 1024 + k + 1, id, double(k),
                                k == (m % 40) ? "ここで稀語が出ます。" : "いつもの話をします。");
      ASSERT_TRUE(done) << done.error().message();
    }
  }
  run("COMMIT");
  run("UPDATE meetings SET deleted_at = '2025-07-01T00:00:00+00:00' WHERE id IN ('m03', 'm50')");
  ready();
  const auto want = scanned("%稀語%");
  ASSERT_EQ(want.size(), 88u);
  int64_t steps = 0;
  sqlite3_progress_handler(conn_.raw(), 100, &count_steps, &steps);
  const auto hits = searched("稀語", -1);
  const auto first = searched("稀語", 5);
  sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  EXPECT_EQ(hits, want);
  EXPECT_EQ(first, std::vector(want.begin(), want.begin() + 5));
  // Reading the 3,600 segments with LIKE takes about 300 hundreds of
  // virtual machine steps; the 93 holding it, far fewer.
  EXPECT_LT(steps, 150) << "hundreds of steps";
}

// A short search leaves the connection's schema as it found it: nothing it
// makes inside its read transaction is rolled back with it, which would
// make every statement of the connection be prepared again.
TEST_P(SearchPairs, ARepeatedShortSearchLeavesPreparedStatementsValid) {
  meeting("m1", "2025-01-01");
  segment("m1", "ここで稀語が出ます。");
  segment("m1", "いつもの話をします。");
  ready();
  ASSERT_EQ(searched("稀語", 10).size(), 1u);
  auto stmt = conn_.prepare("SELECT count(*) FROM meetings");
  ASSERT_TRUE(stmt) << stmt.error().message();
  ASSERT_TRUE(stmt->step().value_or(false));
  stmt->reset();
  for (const char* query : {"稀語", "話を", "ab"}) (void)searched(query, 10);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(sqlite3_stmt_status(stmt->raw(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(FilterBuiltOrNot, SearchPairs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Filtered" : "Unfiltered";
                         });

}  // namespace
}  // namespace quil::search
