#include "search/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/store.hpp"
#include "db/protected_text.hpp"
#include "support/busy_statements.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::search {
namespace {

using quil::testing::busy_statements;
using quil::testing::exec;
using quil::testing::TempDir;

const std::vector<std::string> kNoneBusy;

constexpr std::string_view kPoisonedLock = "Lock error: poisoned lock: another task failed inside";

std::vector<std::string> texts(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.segment_text);
  return out;
}

std::vector<std::string> meeting_ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.meeting_id);
  return out;
}

std::vector<double> starts(const std::vector<SearchResult>& hits) {
  std::vector<double> out;
  for (const auto& hit : hits) out.push_back(hit.start_sec);
  return out;
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }

  // Every search leaves the connection with no statement half-read.
  void TearDown() override {
    if (conn_.is_open()) {
      EXPECT_EQ(busy_statements(conn_), kNoneBusy);
    }
  }

  void meeting(std::string_view id, std::string_view date, bool trashed = false) {
    auto done = conn_.execute("INSERT INTO meetings (id, title, date, status, deleted_at) VALUES (?1, ?2, ?3, 'ready', ?4)",
                              id, fmt::format("会議 {}", id), date,
                              trashed ? std::optional<std::string>("2025-07-01T00:00:00+00:00") : std::nullopt);
    ASSERT_TRUE(done) << done.error().message();
  }

  int64_t segment(std::string_view meeting_id, double start_sec, std::string_view text) {
    auto done = conn_.execute("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                              "VALUES (?1, 'A', ?2, ?3, ?4)",
                              meeting_id, start_sec, start_sec + 4.0, text);
    EXPECT_TRUE(done) << done.error().message();
    return conn_.last_insert_rowid();
  }

  // Takes a segment out of the index while keeping its row, as an index
  // that fell out of step with its table would be.
  void unindex(int64_t segment_id) {
    auto done = conn_.execute("INSERT INTO segments_fts(segments_fts, rowid, text) "
                              "SELECT 'delete', id, text FROM segments WHERE id = ?1",
                              segment_id);
    ASSERT_TRUE(done) << done.error().message();
  }

  std::vector<SearchResult> all(std::string_view query, int64_t limit = 20) {
    auto hits = search_transcripts(conn_, query, limit);
    EXPECT_TRUE(hits) << query << ": " << hits.error().message();
    EXPECT_EQ(busy_statements(conn_), kNoneBusy) << query;
    return hits.value_or(std::vector<SearchResult>{});
  }

  std::vector<SearchResult> in_meeting(std::string_view id, std::string_view query, int64_t limit = 5) {
    auto hits = search_transcripts_for_meeting(conn_, id, query, limit);
    EXPECT_TRUE(hits) << query << ": " << hits.error().message();
    EXPECT_EQ(busy_statements(conn_), kNoneBusy) << query;
    return hits.value_or(std::vector<SearchResult>{});
  }

  CitationOffsets citations(std::vector<std::string> ids, std::string_view query) {
    auto offsets = resolve_citation_offsets(conn_, ids, query);
    EXPECT_TRUE(offsets) << query << ": " << offsets.error().message();
    EXPECT_EQ(busy_statements(conn_), kNoneBusy) << query;
    return offsets.value_or(CitationOffsets{});
  }

  // (meeting id, start_sec) of each row the query gives.
  template <class... Args>
  std::vector<std::pair<std::string, double>> rows_of(std::string_view sql, const Args&... args) {
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return {};
    stmt->bind_all(args...);
    std::vector<std::pair<std::string, double>> out;
    while (stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0), stmt->column_double(1));
    return out;
  }

  TempDir dir_;
  db::Connection conn_;
};

// A connection to a file without the store's tables: any statement fails.
db::Connection bare_connection(const TempDir& dir) {
  auto conn = db::Connection::open((dir.path() / "bare.db").string());
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

TEST_F(Search, CommandAnswersHitsAsJsonInFieldOrder) {
  exec(conn_, "INSERT INTO meetings (id, title, date) VALUES ('m1', NULL, '2025-03-01T09:00:00+00:00'), "
              "('m2', '定例', NULL)");
  segment("m1", 12.5, "来週までに見積もりを確認");
  segment("m2", 3, "議事の進め方");
  db::DbState state(std::move(conn_));

  auto indexed = cmd::search(state, "見積もり", std::nullopt);
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(compact_json(*indexed),
            R"([{"meeting_id":"m1","meeting_title":null,"meeting_date":"2025-03-01T09:00:00+00:00",)"
            R"("segment_text":"来週までに見積もりを確認","snippet":"来週までに<mark>見積もり</mark>を確認",)"
            R"("start_sec":12.5}])");

  auto substring = cmd::search_for_meeting(state, "m2", "議事", std::nullopt);
  ASSERT_TRUE(substring) << substring.error();
  EXPECT_EQ(compact_json(*substring),
            R"([{"meeting_id":"m2","meeting_title":"定例","meeting_date":null,)"
            R"("segment_text":"議事の進め方","snippet":"議事の進め方","start_sec":3.0}])");

  auto none = cmd::search(state, "該当なしの語句", std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(compact_json(*none), "[]");
}

TEST_F(Search, BlankQueriesAnswerEmptyWithoutTouchingTheStore) {
  TempDir other;
  db::Connection bare = bare_connection(other);
  const std::vector<std::string> ids = {"m1"};
  for (std::string_view blank : {"", "   ", "\t\n", "\xE3\x80\x80", " \xE3\x80\x80\xC2\xA0 "}) {
    auto everywhere = search_transcripts(bare, blank, 20);
    ASSERT_TRUE(everywhere) << everywhere.error().message();
    EXPECT_TRUE(everywhere->empty());
    auto one = search_transcripts_for_meeting(bare, "m1", blank, 5);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_TRUE(one->empty());
    auto offsets = resolve_citation_offsets(bare, ids, blank);
    ASSERT_TRUE(offsets) << offsets.error().message();
    EXPECT_TRUE(offsets->empty());
  }
  auto no_ids = resolve_citation_offsets(bare, {}, "見積もり");
  ASSERT_TRUE(no_ids) << no_ids.error().message();
  EXPECT_TRUE(no_ids->empty());
  // The same connection fails as soon as a real query reaches it.
  EXPECT_FALSE(search_transcripts(bare, "見積もり", 20));
}

TEST_F(Search, QueriesAreTrimmedOfUnicodeSpaceAndCountedInCharacters) {
  meeting("m1", "2025-01-10");
  segment("m1", 1, "議事録を共有します");
  segment("m1", 2, "議 事は別");
  struct Case {
    std::string_view query;
    bool highlighted;  // an index hit; otherwise the substring search answered
  } cases[] = {
      {"  議事  ", false},
      {"\xE3\x80\x80議事\xE3\x80\x80", false},  // ideographic spaces
      {"\xE2\x80\x83\t議事\n", false},           // em space, tab, newline
      {"議事録", true},                          // three characters, nine bytes
      {"\xE3\x80\x80議事録 ", true},
  };
  for (const auto& c : cases) {
    auto hits = all(c.query);
    ASSERT_EQ(texts(hits), std::vector<std::string>{"議事録を共有します"}) << c.query;
    EXPECT_EQ(hits[0].snippet.find("<mark>") != std::string::npos, c.highlighted) << c.query;
    if (!c.highlighted) {
      EXPECT_EQ(hits[0].snippet, hits[0].segment_text);
    }
  }
}

TEST_F(Search, IndexHitsAreHighlightedAndBestRankedFirst) {
  meeting("m1", "2025-01-10");
  const std::string filler(60, 'x');
  const int64_t long_id = segment("m1", 1, "見積もりの件ですが" + filler + "以上です");
  segment("m1", 2, "見積もり、見積もり");
  segment("m1", 3, "関係のない話");
  auto hits = all("見積もり");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].segment_text, "見積もり、見積もり");
  EXPECT_EQ(hits[0].snippet, "<mark>見積もり</mark>、<mark>見積もり</mark>");
  // A long text is cut to an excerpt around the match; the stored text stays whole.
  EXPECT_TRUE(hits[1].snippet.starts_with("<mark>見積もり</mark>の件ですが")) << hits[1].snippet;
  EXPECT_TRUE(hits[1].snippet.ends_with("…")) << hits[1].snippet;
  EXPECT_EQ(hits[1].segment_text, "見積もりの件ですが" + filler + "以上です");
  // The excerpt is FTS5's own, whichever way it was made.
  auto stmt = conn_.prepare(
      "SELECT snippet(segments_fts, 0, '<mark>', '</mark>', '…', 32) FROM segments_fts "
      "WHERE segments_fts MATCH '見積もり' AND rowid = ?1");
  ASSERT_TRUE(stmt) << stmt.error().message();
  stmt->bind(1, long_id);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(hits[1].snippet, stmt->column_text(0));
}

// The order FTS5 gives with "ORDER BY rank": best rank first, equal ranks
// by segment id.
constexpr std::string_view kRankedEverywhereSql =
    "SELECT s.meeting_id, s.start_sec FROM segments_fts fts JOIN segments s ON s.id = fts.rowid "
    "JOIN meetings m ON m.id = s.meeting_id WHERE segments_fts MATCH ?1 AND m.deleted_at IS NULL "
    "ORDER BY rank LIMIT ?2";
constexpr std::string_view kRankedInMeetingSql =
    "SELECT s.meeting_id, s.start_sec FROM segments_fts fts JOIN segments s ON s.id = fts.rowid "
    "WHERE segments_fts MATCH ?1 AND s.meeting_id = ?2 ORDER BY rank LIMIT ?3";

std::vector<std::pair<std::string, double>> places(const std::vector<SearchResult>& hits) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& hit : hits) out.emplace_back(hit.meeting_id, hit.start_sec);
  return out;
}

TEST_F(Search, IndexHitsComeInTheOrderOfOrderByRankWithEqualRanksBySegmentId) {
  meeting("a", "2025-01-10");
  meeting("b", "2025-01-11");
  meeting("gone", "2025-01-12", /*trashed=*/true);
  // Many texts occur several times (equal ranks), spread over the meetings
  // in an order unrelated to their ids; the trash holds some of the best.
  const std::vector<std::string> texts = {
      "見積もり", "見積もりの確認", "予算と見積もり、見積もり", "来週までに見積もりを確認します",
      "予算", "見積もりの予算", "えーと、見積もりは来週です", "見積もり見積もり見積もり"};
  const std::string ids[] = {"a", "b", "gone"};
  for (int i = 0; i < 240; ++i) {
    segment(ids[(i * 7) % 3], i, texts[(i * 5 + i / 8) % texts.size()]);
  }
  // Words, two words (one too short to count), a phrase, OR, NOT, a
  // prefix, a match at the start.
  for (std::string_view query : {"見積もり", "見積もり 予算", "見積もり 来週まで", "\"見積もりの\"", "見積もり OR 来週まで",
                                 "見積もり NOT 来週まで", "見積も*", "^見積もり"}) {
    for (int64_t limit : {1, 7, 20, 100, 300}) {
      SCOPED_TRACE(fmt::format("{} limit {}", query, limit));
      EXPECT_EQ(places(all(query, limit)), rows_of(kRankedEverywhereSql, query, limit));
      EXPECT_EQ(places(in_meeting("b", query, limit)), rows_of(kRankedInMeetingSql, query, "b", limit));
      EXPECT_EQ(places(in_meeting("gone", query, limit)), rows_of(kRankedInMeetingSql, query, "gone", limit));
    }
  }
}

TEST_F(Search, HitsPastTheTrashedBestMatchesComeInTheOrderOfOrderByRank) {
  meeting("a", "2025-01-10");
  meeting("gone", "2025-01-12", /*trashed=*/true);
  // The best matches (equal ranks, so in id order) are mostly in the trash,
  // with a few live ones among them; longer live texts rank after them.
  for (int i = 0; i < 30; ++i) segment(i % 4 == 0 ? "a" : "gone", i, "見積もり");
  for (int i = 0; i < 30; ++i) segment("a", 100 + i, fmt::format("来週までに見積もりを確認します（{}件目）", i));
  for (std::string_view query : {"見積もり", "\"見積もり\""}) {
    for (int64_t limit : {1, 5, 9, 20, 40}) {
      SCOPED_TRACE(fmt::format("{} limit {}", query, limit));
      EXPECT_EQ(places(all(query, limit)), rows_of(kRankedEverywhereSql, query, limit));
      EXPECT_EQ(places(all(query, limit)), rows_of(kRankedEverywhereSql, query, limit)) << "asked again";
    }
  }
}

TEST_F(Search, ShortQueriesFillTheLimitFromTheNewestMeetings) {
  meeting("old", "2024-01-05T10:00:00+00:00");
  meeting("undated", "");
  exec(conn_, "UPDATE meetings SET date = NULL WHERE id = 'undated'");
  meeting("new", "2025-06-01T10:00:00+00:00");
  meeting("gone", "2026-01-01T10:00:00+00:00", /*trashed=*/true);
  meeting("mid", "2024-09-01T10:00:00+00:00");
  for (std::string_view id : {"old", "undated", "new", "gone", "mid"}) {
    segment(id, 1, "予算の件");
    segment(id, 2, "関係のない話");
    segment(id, 3, "予算は据え置き");
  }
  struct Case {
    int64_t limit;
    std::vector<std::string> meetings;
  } cases[] = {
      {0, {}},
      {1, {"new"}},
      {3, {"new", "new", "mid"}},
      {8, {"new", "new", "mid", "mid", "old", "old", "undated", "undated"}},
      {-1, {"new", "new", "mid", "mid", "old", "old", "undated", "undated"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_ids(all("予算", c.limit)), c.meetings) << c.limit;
    auto direct = search_transcripts_like(conn_, "予算", c.limit);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(meeting_ids(*direct), c.meetings) << c.limit;
  }
}

TEST_F(Search, ASearchFailingOnAnEncryptedSegmentLeavesTheConnectionUsable) {
  exec(conn_, "ALTER TABLE segments ADD COLUMN text_nonce TEXT");
  ASSERT_TRUE(db::migrate_protected_text_index(conn_));
  meeting("m1", "2025-01-10");
  segment("m1", 1, "見積もりの確認");
  // Stored encrypted, and this connection carries no key to open it.
  exec(conn_, "INSERT INTO segments (meeting_id, start_sec, end_sec, text, text_nonce) "
              "VALUES ('m1', 2, 3, 'Y2lwaGVy', 'bm9uY2U=')");
  const std::string error = "segments.text is encrypted and the field-encryption key is not loaded";
  const std::vector<std::string> ids = {"m1"};
  for (std::string_view query : {"見積もり", "確認", "該当しない語"}) {
    auto everywhere = search_transcripts(conn_, query, 20);
    ASSERT_FALSE(everywhere) << query;
    EXPECT_EQ(everywhere.error().message(), error);
    auto one = search_transcripts_for_meeting(conn_, "m1", query, 5);
    ASSERT_FALSE(one) << query;
    EXPECT_EQ(one.error().message(), error);
    auto offsets = resolve_citation_offsets(conn_, ids, "該当しない語");
    ASSERT_FALSE(offsets) << query;
    EXPECT_EQ(offsets.error().message(), error);
    EXPECT_EQ(busy_statements(conn_), kNoneBusy) << query;
  }
  // Another writer's commit is seen, and this connection's own write goes through.
  db::Connection other = quil::testing::open_store(dir_.path());
  exec(other, "INSERT INTO meetings (id, title) VALUES ('m2', '別の書き手')");
  EXPECT_EQ(quil::testing::scalar(conn_, "SELECT title FROM meetings WHERE id = 'm2'"), "別の書き手");
  EXPECT_EQ(quil::testing::exec_error(conn_, "UPDATE meetings SET title = '自分の書き込み' WHERE id = 'm2'"), "");
}

TEST_F(Search, IndexMissFallsBackToSubstringHitsNewestMeetingFirst) {
  meeting("old", "2024-01-05T10:00:00+00:00");
  meeting("new", "2025-06-01T10:00:00+00:00");
  meeting("mid", "2024-09-01T10:00:00+00:00");
  meeting("gone", "2026-01-01T10:00:00+00:00", /*trashed=*/true);
  for (std::string_view id : {"old", "new", "mid", "gone"}) segment(id, 1, "次は会議 予算の話");
  segment("new", 2, "会議と予算");  // both words, but not the whole text
  // Two words of two characters: the trigram index finds nothing, the
  // substring search looks for the whole text, space included.
  auto hits = all("会議 予算");
  EXPECT_EQ(meeting_ids(hits), (std::vector<std::string>{"new", "mid", "old"}));
  for (const auto& hit : hits) EXPECT_EQ(hit.snippet, "次は会議 予算の話");
}

TEST_F(Search, Fts5SyntaxStillWorksForWordsAndPhrases) {
  meeting("m1", "2025-01-10");
  segment("m1", 1, "the budget review is done");
  segment("m1", 2, "review of the Budget");
  segment("m1", 3, "budget only");
  // All words must occur, in any order and letter case (best ranked first).
  EXPECT_EQ(texts(all("budget review")),
            (std::vector<std::string>{"review of the Budget", "the budget review is done"}));
  EXPECT_EQ(texts(all("\"budget review\"")), std::vector<std::string>{"the budget review is done"});
  EXPECT_EQ(texts(all("text:only")), std::vector<std::string>{"budget only"});
}

TEST_F(Search, TextThatIsNoFts5ExpressionIsSearchedAsQuotedTerms) {
  meeting("m1", "2025-01-10");
  segment("m1", 1, "COVID-19 の影響");
  segment("m1", 2, "売上が50%減少");
  segment("m1", 3, "彼は \"hello world と言った");
  segment("m1", 4, "see foo:bar now");
  segment("m1", 5, "an x-ray image");
  segment("m1", 6, "COVID-19 で売上が50%減");
  segment("m1", 7, "unrelated");
  struct Case {
    std::string_view query;
    std::vector<std::string> expected;
  } cases[] = {
      {"COVID-19", {"COVID-19 の影響", "COVID-19 で売上が50%減"}},
      {"50%", {"売上が50%減少", "COVID-19 で売上が50%減"}},
      {"\"hello", {"彼は \"hello world と言った"}},  // an unclosed quote
      {"foo:bar", {"see foo:bar now"}},              // a column filter naming no column
      {"x-ray", {"an x-ray image"}},                 // a hyphen between ASCII words
      {"COVID-19\xE3\x80\x80" "50%", {"COVID-19 で売上が50%減"}},  // terms split at U+3000 too
  };
  const std::vector<std::string> ids = {"m1"};
  auto sorted_texts = [](const std::vector<SearchResult>& hits) {
    auto out = texts(hits);
    std::ranges::sort(out);
    return out;
  };
  for (auto& c : cases) {
    std::ranges::sort(c.expected);
    auto everywhere = all(c.query);
    EXPECT_EQ(sorted_texts(everywhere), c.expected) << c.query;
    EXPECT_EQ(sorted_texts(in_meeting("m1", c.query, -1)), c.expected) << c.query;
    for (const auto& hit : everywhere) EXPECT_NE(hit.snippet.find("<mark>"), std::string::npos) << c.query;
    EXPECT_EQ(citations(ids, c.query).size(), 1u) << c.query;
  }
}

TEST_F(Search, QuotedRetryWithoutIndexHitsFallsBackToTheSubstringSearch) {
  meeting("m1", "2025-01-10");
  segment("m1", 7, "xa% by");
  segment("m1", 3, "xa%b y");
  segment("m1", 5, "xa by");
  // "a% b" is no expression; quoted, both terms are too short for the
  // trigram index, so the whole text is looked up as a substring.
  EXPECT_EQ(texts(all("a% b")), std::vector<std::string>{"xa% by"});
  EXPECT_EQ(texts(in_meeting("m1", "a% b")), std::vector<std::string>{"xa% by"});
  EXPECT_EQ(citations({"m1"}, "a% b"), (CitationOffsets{{"m1", 7.0}}));
}

TEST_F(Search, WildcardCharactersMatchOnlyThemselves) {
  meeting("m1", "2025-01-10");
  segment("m1", 1, "5%の値上げ");
  segment("m1", 2, "5人が参加");
  segment("m1", 3, "案1_2");
  segment("m1", 4, "案132");
  segment("m1", 5, "C:\\tmp");
  segment("m1", 6, "C:tmp");
  struct Case {
    std::string_view query;
    std::string expected;
  } cases[] = {{"5%", "5%の値上げ"}, {"1_", "案1_2"}, {":\\", "C:\\tmp"}};
  for (const auto& c : cases) {
    EXPECT_EQ(texts(all(c.query)), std::vector<std::string>{c.expected}) << c.query;
    EXPECT_EQ(texts(in_meeting("m1", c.query)), std::vector<std::string>{c.expected}) << c.query;
    auto direct = search_transcripts_like(conn_, c.query, 20);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(texts(*direct), std::vector<std::string>{c.expected}) << c.query;
  }
}

TEST_F(Search, TrashedMeetingsAreOnlyFoundByTheirOwnId) {
  meeting("live", "2025-01-10");
  meeting("trashed", "2025-02-10", /*trashed=*/true);
  segment("live", 1, "見積もりの確認");
  segment("trashed", 2, "見積もりの確認");
  for (std::string_view query : {"見積もり", "確認"}) {  // index and substring paths
    EXPECT_EQ(meeting_ids(all(query)), std::vector<std::string>{"live"}) << query;
    EXPECT_EQ(meeting_ids(in_meeting("trashed", query)), std::vector<std::string>{"trashed"}) << query;
  }
  EXPECT_EQ(citations({"trashed"}, "見積もり"), (CitationOffsets{{"trashed", 2.0}}));
}

TEST_F(Search, MeetingSearchStaysInItsMeetingAndListsSubstringHitsEarliestFirst) {
  meeting("m1", "2025-01-10");
  meeting("m2", "2025-01-11");
  segment("m1", 30, "議事の三");
  segment("m1", 10, "議事の一");
  segment("m1", 20, "議事の二");
  segment("m2", 5, "議事の他");
  EXPECT_EQ(starts(in_meeting("m1", "議事")), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(meeting_ids(in_meeting("m1", "議事の")), (std::vector<std::string>{"m1", "m1", "m1"}));
  EXPECT_TRUE(in_meeting("missing", "議事の").empty());
}

// A phrase that starts with a trigram most segments hold is looked up by
// its rarest trigram: it finds exactly the segments a substring scan finds,
// wherever in it the rare part lies, however few are asked for.
TEST_F(Search, APhraseWhoseFirstTrigramIsInMostSegmentsFindsWhatLikeFinds) {
  meeting("m1", "2025-01-10");
  meeting("m2", "2025-01-11");
  meeting("gone", "2025-01-12", true);
  exec(conn_, "BEGIN");
  for (int i = 0; i < 3000; ++i) {
    segment(i % 2 == 0 ? "m1" : "m2", i, i % 3 == 0 ? "それについて話しましょう" : "会議について確認します");
  }
  const char* rare[] = {"昨日について声真似をした", "について声真似と、について声真似", "て声真似だけ",
                        "その声真似", "について声を真似た", "声真似について"};
  for (int i = 0; i < 6; ++i) segment(i % 2 == 0 ? "m1" : "m2", 5000 + i, rare[i]);
  segment("gone", 6000, "について声真似");
  exec(conn_, "COMMIT");
  struct Case {
    const char* phrase;
    size_t found;  // by the substring scan, outside the trash
  };
  const Case cases[] = {
      {"について声真", 2}, {"ついて声真似", 2}, {"いて声真似を", 1}, {"声真似と、", 1},
      {"て声真似", 3},     {"会議について声真", 0}, {"似について", 1},  {"について声", 3},
      {"いて話しまし", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    const auto like = rows_of(
        "SELECT s.meeting_id, s.start_sec FROM segments s JOIN meetings m ON m.id = s.meeting_id "
        "WHERE m.deleted_at IS NULL AND s.text LIKE '%' || ?1 || '%'",
        c.phrase);
    ASSERT_EQ(like.size(), c.found);
    const std::set<std::pair<std::string, double>> expected(like.begin(), like.end());
    for (const int64_t limit : {int64_t{3}, int64_t{20}, int64_t{2000}}) {
      const std::vector<SearchResult> hits = all(c.phrase, limit);
      std::set<std::pair<std::string, double>> got;
      for (const SearchResult& hit : hits) got.emplace(hit.meeting_id, hit.start_sec);
      EXPECT_EQ(got.size(), hits.size()) << "a segment twice, limit " << limit;
      EXPECT_EQ(hits.size(), std::min<size_t>(c.found, static_cast<size_t>(limit))) << "limit " << limit;
      EXPECT_TRUE(std::ranges::includes(expected, got)) << "limit " << limit;
    }
  }
}

TEST_F(Search, LimitsDefaultAndPassThroughToSql) {
  meeting("m1", "2025-01-10");
  for (int i = 0; i < 25; ++i) segment("m1", i, fmt::format("見積もりの確認 {}", i));
  db::DbState state(std::move(conn_));
  struct Case {
    std::optional<int64_t> limit;
    size_t everywhere;
    size_t one_meeting;
  } cases[] = {{std::nullopt, 20, 5}, {3, 3, 3}, {0, 0, 0}, {-1, 25, 25}};
  for (std::string_view query : {"見積もり", "確認"}) {
    for (const auto& c : cases) {
      auto everywhere = cmd::search(state, query, c.limit);
      auto one = cmd::search_for_meeting(state, "m1", query, c.limit);
      ASSERT_TRUE(everywhere && one);
      EXPECT_EQ(everywhere->size(), c.everywhere) << query << " limit " << c.limit.value_or(99);
      EXPECT_EQ(one->size(), c.one_meeting) << query << " limit " << c.limit.value_or(99);
    }
  }
}

TEST_F(Search, SnippetsAreEscapedTextWithOnlyOurMarks) {
  meeting("m1", "2025-01-10");
  segment("m1", 1, "<b>\"A&B\"</b>の見積もり's");
  segment("m1", 2, "<mark>偽物</mark>の見積もり");
  segment("m1", 3, "<script>alert(1)</script>議事");
  auto indexed = all("見積もり");
  ASSERT_EQ(indexed.size(), 2u);
  std::map<std::string, std::string> by_text;
  for (const auto& hit : indexed) by_text[hit.segment_text] = hit.snippet;
  EXPECT_EQ(by_text["<b>\"A&B\"</b>の見積もり's"],
            "&lt;b&gt;&quot;A&amp;B&quot;&lt;/b&gt;の<mark>見積もり</mark>&#39;s");
  EXPECT_EQ(by_text["<mark>偽物</mark>の見積もり"], "&lt;mark&gt;偽物&lt;/mark&gt;の<mark>見積もり</mark>");

  auto substring = all("議事");
  ASSERT_EQ(substring.size(), 1u);
  EXPECT_EQ(substring[0].segment_text, "<script>alert(1)</script>議事");
  EXPECT_EQ(substring[0].snippet, "&lt;script&gt;alert(1)&lt;/script&gt;議事");
}

TEST_F(Search, StoredMarkerBytesCannotForgeHighlights) {
  meeting("m1", "2025-01-10");
  const std::string stored = "abc\xFE<i>見積もり\xFF" "def";
  segment("m1", 1, stored);
  auto hits = all("見積もり");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].segment_text, stored);
  EXPECT_EQ(hits[0].snippet, "abc\xFE&lt;i&gt;見積もり\xFF" "def");
}

TEST_F(Search, CitationOffsetsTakeTheBestIndexHitOfEachListedMeeting) {
  meeting("m1", "2025-01-10");
  meeting("m2", "2025-01-11");
  meeting("unlisted", "2025-01-12");
  meeting("stale", "2025-01-13");
  const std::string filler(60, 'x');
  segment("m1", 10, "見積もりの件" + filler);
  segment("m1", 50, "見積もり、見積もり");
  segment("m2", 7, "見積もりの確認");
  segment("unlisted", 1, "見積もり");
  unindex(segment("stale", 2, "見積もり"));  // contains the text, but the index lacks it
  EXPECT_EQ(citations({"m1", "m2", "unlisted-not", "stale"}, "見積もり"),
            (CitationOffsets{{"m1", 50.0}, {"m2", 7.0}}));
}

TEST_F(Search, CitationOffsetsFallBackToEachMeetingsEarliestSubstringHit) {
  meeting("m1", "2025-01-10");
  meeting("m2", "2025-01-11");
  meeting("m3", "2025-01-12");
  segment("m1", 30, "次の会議 予算です");
  segment("m1", 12, "会議 予算について");
  segment("m2", 5, "会議 予算");
  segment("m3", 1, "会議 予算");
  unindex(segment("m2", 3, "見積もりは未登録"));
  // Nothing in the index: every listed meeting gets its earliest match.
  EXPECT_EQ(citations({"m1", "m2"}, "会議 予算"), (CitationOffsets{{"m1", 12.0}, {"m2", 5.0}}));
  // Short queries go to the substring pass at once.
  EXPECT_EQ(citations({"m1", "m3"}, " 予算 "), (CitationOffsets{{"m1", 12.0}, {"m3", 1.0}}));
  EXPECT_EQ(citations({"m1", "m2"}, "見積もり"), (CitationOffsets{{"m2", 3.0}}));
  EXPECT_TRUE(citations({"m1"}, "見当たらない").empty());
}

TEST_F(Search, CitationOffsetsFallBackToTheSubstringPassWhateverKeepsTheIndexFromAnswering) {
  meeting("m1", "2025-01-10");
  segment("m1", 4, "予算の承認は来週");
  segment("m1", 9, "\"予算\"は承認?");
  // Typed characters are text, never an expression.
  EXPECT_EQ(citations({"m1"}, "\"予算\"は承認?"), (CitationOffsets{{"m1", 9.0}}));
  // An index that cannot be read at all is no reason to lose the offsets.
  exec(conn_, "DROP TABLE segments_fts");
  EXPECT_EQ(citations({"m1"}, "予算の承認"), (CitationOffsets{{"m1", 4.0}}));
}

TEST_F(Search, IndexMissOfAStaleEntryIsFoundBySubstring) {
  meeting("m1", "2025-01-10");
  unindex(segment("m1", 4, "見積もりの確認"));
  auto hits = all("見積もり");
  ASSERT_EQ(texts(hits), std::vector<std::string>{"見積もりの確認"});
  EXPECT_EQ(hits[0].snippet, "見積もりの確認");
  EXPECT_EQ(starts(in_meeting("m1", "見積もり")), std::vector<double>{4});
}

TEST_F(Search, StoreFailuresAnswerSearchFailed) {
  TempDir other;
  db::DbState state(bare_connection(other));
  struct Case {
    std::string_view query;
    std::string_view error;
  } cases[] = {
      {"見積もり", "Search failed: no such table: segments_fts"},
      {"COVID-19", "Search failed: no such table: segments_fts"},  // not taken for a query syntax error
      {"議事", "Search failed: no such table: segments"},
  };
  for (const auto& c : cases) {
    auto everywhere = cmd::search(state, c.query, std::nullopt);
    ASSERT_FALSE(everywhere) << c.query;
    EXPECT_EQ(everywhere.error().text(), c.error);
    auto one = cmd::search_for_meeting(state, "m1", c.query, std::nullopt);
    ASSERT_FALSE(one) << c.query;
    EXPECT_EQ(one.error().text(), c.error);
  }
  auto held = state.lock();
  ASSERT_TRUE(held);
  const std::vector<std::string> ids = {"m1"};
  // The index's failure hands the offsets to the substring pass, whose own
  // failure is the answer.
  auto offsets = resolve_citation_offsets(**held, ids, "見積もり");
  ASSERT_FALSE(offsets);
  EXPECT_EQ(offsets.error().message(), "no such table: segments");
}

TEST_F(Search, CommandsAnswerTheLockErrorWhenTheLockIsBroken) {
  db::DbState state(std::move(conn_));
  try {
    auto held = state.lock();
    throw std::runtime_error("crash inside a store operation");
  } catch (const std::runtime_error&) {
  }
  auto everywhere = cmd::search(state, "見積もり", std::nullopt);
  ASSERT_FALSE(everywhere);
  EXPECT_EQ(everywhere.error().text(), kPoisonedLock);
  auto one = cmd::search_for_meeting(state, "m1", "見積もり", 5);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), kPoisonedLock);
}

}  // namespace
}  // namespace quil::search
