// Ranking in memory against FTS5's own "ORDER BY rank": the same matches
// with the same ranks to the last bit, in the same order (equal ranks by
// segment id), also after other connections change segments and after the
// index is changed behind the triggers' back.
#include "search/search_rank.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <ostream>

#include "db/db.hpp"
#include "search/search_upkeep.hpp"
#include "support/busy_statements.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

namespace quil::search {

void PrintTo(const RankedMatch& match, std::ostream* out) {
  *out << "{" << fmt::format("{:.17g}", match.rank) << ", " << match.segment_id << "}";
}

namespace {

using quil::testing::busy_statements;
using quil::testing::exec;
using quil::testing::open_store;
using quil::testing::TempDir;

// Texts of varied length and repetition: many occur several times, so
// many ranks are equal.
const std::vector<std::string> kRankedTexts = {
    "見積もり",
    "見積もりの確認",
    "予算と見積もり、見積もり",
    "来週までに見積もりを確認します",
    "予算",
    "見積もりの予算",
    "えーと、見積もりは来週です",
    "見積もり見積もり見積もり",
    "来週までに確認します。見積もりの件は田中さんから共有してもらいます",
};

// Words, two words (one too short to count), a phrase, OR, NOT, a prefix,
// a match at the start, column filters, a NEAR group of one phrase, and
// words of one trigram (ranked from the index's records), bare and quoted.
const std::vector<std::string> kQueries = {
    "見積もり", "見積も", "\"来週ま\"", "見積もり 予算", "見積もり 来週まで", "\"見積もりの\"", "見積もり OR 来週まで",
    "見積もり NOT 来週まで", "見積も*", "^見積もり", "text: 確認します", "{text}: ^見積もり", "NEAR(見積もり)",
};

// Records the statements a connection runs.
class StatementLog {
 public:
  explicit StatementLog(db::Connection& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &StatementLog::note, this);
  }
  ~StatementLog() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
  bool ran(std::string_view sql) const { return std::find(ran_.begin(), ran_.end(), sql) != ran_.end(); }

 private:
  static int note(unsigned, void* self, void*, void* text) {
    static_cast<StatementLog*>(self)->ran_.emplace_back(static_cast<const char*>(text));
    return 0;
  }
  db::Connection& conn_;
  std::vector<std::string> ran_;
};

constexpr std::string_view kEveryLengthRead = "SELECT id, sz FROM segments_fts_docsize";

class SearchRank : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open_store(dir_.path());
    exec(conn_, "INSERT INTO meetings (id) VALUES ('m1')");
    for (int i = 0; i < 300; ++i) add(conn_, kRankedTexts[(i * 5 + i / 9) % kRankedTexts.size()]);
    // Longer than the copy keeps lengths of: its length comes from the index.
    std::string long_text = "見積もりの確認";
    for (int i = 0; i < 40; ++i) long_text += "長い説明が続きます。";
    add(conn_, long_text + "見積もり");
  }

  void TearDown() override { EXPECT_EQ(busy_statements(conn_), std::vector<std::string>{}); }

  static int64_t add(db::Connection& conn, std::string_view text, std::optional<int64_t> id = std::nullopt) {
    auto done = conn.execute("INSERT INTO segments (id, meeting_id, start_sec, text) VALUES (?1, 'm1', 0, ?2)", id,
                             text);
    EXPECT_TRUE(done) << done.error().message();
    return conn.last_insert_rowid();
  }

  // What FTS5 ranks: every match with its rank, best first.
  std::vector<RankedMatch> expected(std::string_view match) {
    auto stmt = conn_.prepare("SELECT rank, rowid FROM segments_fts WHERE segments_fts MATCH ?1 ORDER BY rank");
    EXPECT_TRUE(stmt) << stmt.error().message();
    std::vector<RankedMatch> out;
    if (!stmt) return out;
    stmt->bind(1, match);
    while (stmt->step().value_or(false)) out.push_back({stmt->column_double(0), stmt->column_int(1)});
    return out;
  }

  std::vector<RankedMatch> ranked(db::Connection& conn, std::string_view match) {
    auto ranking = rank_segment_matches(conn, match);
    EXPECT_TRUE(ranking) << match << ": " << ranking.error().message();
    std::vector<RankedMatch> out;
    if (!ranking || !*ranking) {
      ADD_FAILURE() << match << ": not ranked";
      return out;
    }
    while (auto next = (*ranking)->next()) out.push_back(*next);
    return out;
  }

  void expect_same_as_fts5(std::string_view context) {
    for (const std::string& query : kQueries) {
      auto want = expected(query);
      EXPECT_FALSE(want.empty()) << context << ": " << query;
      EXPECT_EQ(ranked(conn_, query), want) << context << ": " << query;
    }
  }

  // A new connection's first ranking (after a load of the lengths, and on
  // another one without), checked against FTS5; whether the load read every
  // length of the index.
  bool first_ranking_read_every_length(std::string_view context) {
    db::Connection fresh = open_store(dir_.path());
    bool read_all = false;
    {
      StatementLog log(fresh);
      auto loaded = load_segment_lengths(fresh);
      EXPECT_TRUE(loaded) << context << ": " << loaded.error().message();
      read_all = log.ran(kEveryLengthRead);
    }
    for (const std::string& query : kQueries) EXPECT_EQ(ranked(fresh, query), expected(query)) << context << ": " << query;
    db::Connection other = open_store(dir_.path());
    for (const std::string& query : kQueries) EXPECT_EQ(ranked(other, query), expected(query)) << context << ": " << query;
    return read_all;
  }

  TempDir dir_;
  db::Connection conn_;
};

TEST_F(SearchRank, RanksEveryMatchAsOrderByRankDoes) {
  expect_same_as_fts5("first use");
  expect_same_as_fts5("again");
}

TEST_F(SearchRank, FollowsWhatOtherConnectionsAndThisOneWrite) {
  expect_same_as_fts5("before");
  db::Connection other = open_store(dir_.path());
  exec(other, "UPDATE segments SET text = '見積もり' WHERE id IN (4, 17, 230)");  // shorter: better
  exec(other, "UPDATE segments SET text = text || '、それから長い補足の説明が続きます' WHERE id IN (1, 8)");
  exec(other, "DELETE FROM segments WHERE id IN (2, 150)");
  add(other, "見積もり");                   // the next id
  add(other, "見積もりの確認", 1500);       // a block not seen before
  add(other, "見積もり、見積もり", 70000);  // and one far beyond
  expect_same_as_fts5("after another connection wrote");

  exec(conn_, "UPDATE segments SET text = 'えーと、見積もり' WHERE id = 1500");
  exec(conn_, "DELETE FROM segments WHERE id = 70000");
  expect_same_as_fts5("after this connection wrote");
}

TEST_F(SearchRank, LengthsReadOnAnotherConnectionRankTheSameAfterLaterWrites) {
  expect_same_as_fts5("before");
  db::Connection warm = open_store(dir_.path());
  ASSERT_TRUE(load_segment_lengths(warm));
  // Written after the lengths were read and before they are handed over.
  exec(warm, "UPDATE segments SET text = '見積もり' WHERE id IN (4, 17)");
  add(warm, "見積もり見積もり", 1500);
  auto adopted = adopt_segment_lengths(conn_, warm);
  ASSERT_TRUE(adopted) << adopted.error().message();
  expect_same_as_fts5("after taking the lengths over");
  exec(warm, "DELETE FROM segments WHERE id IN (1, 1500)");
  expect_same_as_fts5("after a later write");
  // The connection that read them, left without, reads its own again.
  for (const std::string& query : kQueries) EXPECT_EQ(ranked(warm, query), expected(query)) << query;
}

TEST_F(SearchRank, ForgetsWhatARolledBackTransactionShowedIt) {
  expect_same_as_fts5("before");
  exec(conn_, "BEGIN");
  exec(conn_, "UPDATE segments SET text = '見積もり' WHERE id BETWEEN 10 AND 20");
  add(conn_, "見積もり見積もり");
  expect_same_as_fts5("inside the transaction");
  exec(conn_, "ROLLBACK");
  expect_same_as_fts5("after the rollback");
}

TEST_F(SearchRank, ReadsEverythingAgainAfterTheIndexChangedBehindTheTriggers) {
  expect_same_as_fts5("before");
  // The index alone changes: a row leaves it, another gets a different text.
  exec(conn_,
       "INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', id, text FROM segments WHERE id IN (3, 5);"
       "INSERT INTO segments_fts(rowid, text) VALUES (5, '見積もり');");
  expect_same_as_fts5("after the index changed");
  exec(conn_, "INSERT INTO segments_fts(segments_fts) VALUES ('rebuild')");
  expect_same_as_fts5("after a rebuild");
}

// A ranking asked for its best matches alone: the first `keep` of FTS5's
// order (ranks then only order them), or every match when it walked them
// all; partial() says whether matches were left out. The best-first pass
// is FTS5's (a phrase the index's records give is ranked whole: below).
TEST_F(SearchRank, BestFirstHoldsTheFirstMatchesOfOrderByRank) {
  // Rows are looked up one by one (matches_per_lookup 0), as in a library
  // whose first trigram is in too many rows for one pass over the phrase.
  // Rows holding the phrase's first trigram more often than the phrase
  // ("見積も" of "見積も見積も見積も"), short enough to look better than any match.
  for (int i = 0; i < 10; ++i) add(conn_, "見積も見積も見積も");
  add(conn_, "見積もり、見積もる、見積もる");
  struct Case {
    std::string query;
    // false: a query the best-first pass does not take, or one whose first
    // trigram most of the best-looking rows hold without the phrase
    bool walks_only_the_best;
  };
  const Case cases[] = {
      {"見積もり", true},       {"\"見積もり\"", true},   {"確認します", true}, {"見積もりの確認", false},
      {"見積もりの", false},    {"見積も", false},         {"見積もり 予算", false}, {"見積も*", false},
      {"^見積もり", false},
  };
  auto ids_of = [](const std::vector<RankedMatch>& matches) {
    std::vector<int64_t> ids;
    for (const RankedMatch& match : matches) ids.push_back(match.segment_id);
    return ids;
  };
  auto check = [&](std::string_view context, bool gives_up) {
    for (const Case& c : cases) {
      const std::vector<int64_t> all = ids_of(expected(c.query));
      ASSERT_FALSE(all.empty()) << c.query;
      for (size_t keep : {1, 3, 10, 40, 1000}) {
        SCOPED_TRACE(fmt::format("{}: {} keep {}", context, c.query, keep));
        auto ranking = rank_segment_matches(conn_, c.query,
                                            {.extra = "rowid", .keep = keep, .best_first = true,
                                             .matches_per_lookup = 0, .read_records = false});
        ASSERT_TRUE(ranking && *ranking);
        std::vector<int64_t> held;
        while (auto next = (**ranking).next()) {
          held.push_back(next->segment_id);
          EXPECT_TRUE(held.size() > keep || (**ranking).extra(next->segment_id) != nullptr) << held.size();
        }
        const bool left_out = c.walks_only_the_best && !gives_up && keep < all.size();
        EXPECT_EQ((**ranking).partial(), left_out);
        EXPECT_EQ(held, std::vector<int64_t>(all.begin(), left_out ? all.begin() + static_cast<ptrdiff_t>(keep) : all.end()));
      }
    }
  };
  check("a few rows hold the first trigram alone", false);
  // When most of the best-looking rows lack the phrase, the pass walks it whole.
  for (int i = 0; i < 40; ++i) add(conn_, "見積も見積も見積も");
  for (int i = 0; i < 40; ++i) add(conn_, "確認しない確認しない");
  check("many rows hold the first trigram alone", true);
}

// A query of one phrase asked for its best matches alone, when the index's
// records give the phrase: every match, ranked as FTS5 ranks them, with the
// extra value of the best `keep`, whatever the index's pieces.
TEST_F(SearchRank, BestFirstRanksAPhraseFromTheRecordsWhole) {
  for (int i = 0; i < 10; ++i) add(conn_, "見積も見積も見積も");
  add(conn_, "見積もり、見積もる、見積もる");
  auto check = [&](std::string_view context) {
    for (const std::string query : {"見積もり", "\"見積もり\"", "確認します", "見積もりの確認", "見積も"}) {
      const std::vector<RankedMatch> all = expected(query);
      ASSERT_FALSE(all.empty()) << query;
      for (size_t keep : {1, 3, 1000}) {
        SCOPED_TRACE(fmt::format("{}: {} keep {}", context, query, keep));
        db::Connection conn = open_store(dir_.path());  // nothing ranked before on it
        auto ranking = rank_segment_matches(conn, query,
                                            {.extra = "rowid", .keep = keep, .best_first = true, .matches_per_lookup = 0});
        ASSERT_TRUE(ranking && *ranking);
        EXPECT_FALSE((**ranking).partial());
        std::vector<RankedMatch> held;
        while (auto next = (**ranking).next()) {
          held.push_back(*next);
          if (held.size() <= keep) {
            EXPECT_NE((**ranking).extra(next->segment_id), nullptr) << held.size();
          }
        }
        EXPECT_EQ(held, all);
      }
    }
  };
  check("one piece");
  for (int i = 0; i < 6; ++i) add(conn_, "見積もりの確認です。見積もり");
  ASSERT_GT(search_index_pieces(conn_).value_or(0), 1);
  check("several pieces");
}

// A phrase whose trigrams are in many rows, asked for its best matches
// alone, is read whole only in the rows best by its rarest trigram's counts: the
// matches held are the first `keep` of FTS5's order, each with the
// index's own excerpt, also where many rows tie, where rows nearly tie
// (bm25()'s document count could order them either way), where the
// best-looking rows hold the first trigram without the phrase (more rows
// are then read, or the phrase whole), and in an index of several pieces
// with rows changed and deleted.
TEST_F(SearchRank, BestFirstFromTheRecordsHoldsTheFirstMatchesOfOrderByRank) {
  constexpr std::string_view kExcerpt = "snippet(segments_fts, 0, '[', ']', '…', 6)";
  const RankOptions::Excerpt in_memory{.open = "[", .close = "]", .ellipsis = "…", .tokens = 6};
  auto tokens_of = [](std::string_view text) { return std::max<int64_t>(util::utf8_length(text) - 2, 0); };
  auto padded = [&](std::string text, int64_t tokens) {
    while (tokens_of(text) < tokens) text += 'y';
    return text;
  };
  // Rows of a few shapes each many times over: long runs of equal ranks.
  const std::vector<std::string> shapes = {
      "見積もりの確認", "予算と見積もり、見積もり", "来週までに見積もりを確認します", "えーと、見積もりは来週です",
      "見積もりの件は田中さんから共有してもらいます", "確認します。見積もり見積もり", "見積もり、見積もる"};
  exec(conn_, "BEGIN");
  for (int i = 0; i < 5000; ++i) add(conn_, shapes[static_cast<size_t>(i) % shapes.size()] + std::string(i % 5, 'x'));
  // With an average length of 30 tokens, three instances in 10 tokens (the
  // best rows, of kRankedTexts), six in 30 and nine in 50 weigh the same
  // but for rounding.
  add(conn_, padded("見積もり見積もり見積もり見積もり見積もり見積もり", 30));
  add(conn_, padded("見積もり見積もり見積もり見積もり見積もり見積もり見積もり見積もり見積もり", 50));
  int64_t rows = std::stoll(quil::testing::scalar(conn_, "SELECT count(*) FROM segments"));
  int64_t tokens = std::stoll(quil::testing::scalar(conn_, "SELECT sum(max(length(text) - 2, 0)) FROM segments"));
  for (int64_t over = tokens - 30 * rows; over != 0; over = tokens - 30 * rows) {
    const int64_t length = over > 0 ? std::max<int64_t>(1, 30 - over) : std::min<int64_t>(200, 30 - over);
    const std::string text = padded("ん", length);  // a row of other words
    add(conn_, text);
    ++rows;
    tokens += tokens_of(text);
  }
  exec(conn_, "COMMIT");
  exec(conn_, "INSERT INTO segments_fts(segments_fts) VALUES ('optimize')");

  struct Case {
    std::string query;
    bool first_only;  // false: the best rows by the bound are too many to say
  };
  ASSERT_GT(expected("見積も").size(), 4096u);  // the first trigram of each
  const Case cases[] = {{"見積もり", true}, {"\"見積もり\"", true}, {"見積も", true}, {"見積もりの確認", false}};
  // partial_of: whether a ranking of the query holds its first matches alone.
  auto check = [&](std::string_view context, const std::function<bool(std::string_view)>& partial_of) {
    for (const Case& c : cases) {
      const std::vector<RankedMatch> all = expected(c.query);
      ASSERT_FALSE(all.empty()) << c.query;
      for (size_t keep : {1, 3, 24, 300}) {
        SCOPED_TRACE(fmt::format("{}: {} keep {}", context, c.query, keep));
        db::Connection conn = open_store(dir_.path());  // nothing ranked before on it
        auto ranking = rank_segment_matches(
            conn, c.query, {.extra = kExcerpt, .keep = keep, .best_first = true, .excerpt = in_memory});
        ASSERT_TRUE(ranking && *ranking);
        // The first 34 are the near ties (and the ties before them): a
        // ranking that holds them may walk the phrase whole.
        if (c.first_only && keep < 30) EXPECT_EQ((**ranking).partial(), partial_of(c.query));
        auto excerpt = conn_.prepare(fmt::format("SELECT {} FROM segments_fts WHERE segments_fts MATCH ?1 AND rowid = ?2", kExcerpt));
        ASSERT_TRUE(excerpt);
        std::vector<int64_t> held, want;
        while (auto next = (**ranking).next()) {
          held.push_back(next->segment_id);
          if (held.size() > keep) continue;
          const std::string* extra = (**ranking).extra(next->segment_id);
          ASSERT_NE(extra, nullptr) << held.size();
          excerpt->reset();
          excerpt->bind_all(c.query, next->segment_id);
          ASSERT_EQ(excerpt->step(), true);
          EXPECT_EQ(*extra, excerpt->column_text(0)) << next->segment_id;
        }
        for (const RankedMatch& m : all) want.push_back(m.segment_id);
        if ((**ranking).partial()) want.resize(keep);
        EXPECT_EQ(held, want);
      }
    }
  };
  auto always = [](std::string_view) { return true; };
  check("many ties", always);
  // Short rows holding the first trigram thrice without the phrase: the
  // best by the bound, so more rows are read whole (the trigram is in more
  // than 4,096), and then too many.
  exec(conn_, "BEGIN");
  for (int i = 0; i < 300; ++i) add(conn_, "見積も見積も見積も");
  exec(conn_, "COMMIT");
  check("the first trigram alone in the best-looking rows", always);
  exec(conn_, "BEGIN");
  for (int i = 0; i < 4000; ++i) add(conn_, "見積も見積も見積も");
  exec(conn_, "COMMIT");
  // They hold the phrase of that trigram alone, as often as the trigram;
  // the longer phrases are bounded by their rarest trigram, which those
  // rows lack, so their first matches are still found from few rows.
  check("the first trigram alone in too many of them", always);
  exec(conn_, "DELETE FROM segments WHERE text = '見積も見積も見積も'");
  for (int i = 0; i < 4; ++i) exec(conn_, fmt::format("UPDATE segments SET text = text || '見積もり' WHERE id % 97 = {}", i));
  exec(conn_, "DELETE FROM segments WHERE id % 89 = 0");
  ASSERT_GT(search_index_pieces(conn_).value_or(0), 1);
  check("several pieces", always);
}

// The best matches' extra values (excerpts here) are the index's own for
// each row, and the matches are held alike, whether they come from a pass
// over every match or from a look-up of each row, and whether the index is
// in one piece or several (a look-up then costs more, a pass is taken for
// more matches).
TEST_F(SearchRank, ExtrasAreTheSameFromOnePassAsFromLookUps) {
  for (int i = 0; i < 40; ++i) add(conn_, "見積も見積も見積も");
  constexpr std::string_view kExcerpt = "snippet(segments_fts, 0, '[', ']', '…', 6)";
  auto excerpt_of = [&](std::string_view query, int64_t id) {
    auto stmt = conn_.prepare(fmt::format("SELECT {} FROM segments_fts WHERE segments_fts MATCH ?1 AND rowid = ?2", kExcerpt));
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return std::string();
    stmt->bind_all(query, id);
    return stmt->step().value_or(false) ? stmt->column_text(0) : std::string("(no row)");
  };
  using Held = std::vector<std::pair<int64_t, std::string>>;
  auto held_of = [&](std::string_view query, size_t keep, bool best_first, std::optional<size_t> per_lookup,
                     bool in_memory = false) {
    // A connection of its own: one that ranked the query already would
    // hand out its kept ranking.
    db::Connection conn = open_store(dir_.path());
    Held held;
    RankOptions options{.extra = kExcerpt, .keep = keep, .best_first = best_first, .matches_per_lookup = per_lookup};
    if (in_memory) options.excerpt = RankOptions::Excerpt{.open = "[", .close = "]", .ellipsis = "…", .tokens = 6};
    auto ranking = rank_segment_matches(conn, query, options);
    EXPECT_TRUE(ranking && *ranking) << query;
    if (!ranking || !*ranking) return held;
    for (size_t i = 0; i < keep; ++i) {
      auto next = (**ranking).next();
      if (!next) break;
      const std::string* extra = (**ranking).extra(next->segment_id);
      EXPECT_NE(extra, nullptr) << query << " keep " << keep << ": match " << i;
      held.emplace_back(next->segment_id, extra != nullptr ? *extra : std::string());
    }
    return held;
  };
  auto check = [&](std::string_view context) {
    for (const std::string& query : kQueries) {
      for (size_t keep : {1, 5, 40}) {
        for (bool best_first : {false, true}) {
          SCOPED_TRACE(fmt::format("{}: {} keep {} best_first {}", context, query, keep, best_first));
          const Held looked_up = held_of(query, keep, best_first, 0);
          ASSERT_FALSE(looked_up.empty());
          for (const auto& [id, extra] : looked_up) EXPECT_EQ(extra, excerpt_of(query, id)) << id;
          EXPECT_EQ(held_of(query, keep, best_first, 1'000'000), looked_up);
          EXPECT_EQ(held_of(query, keep, best_first, std::nullopt), looked_up);
          EXPECT_EQ(held_of(query, keep, best_first, SIZE_MAX), looked_up);
          // Made in memory where the records give where the phrase starts.
          EXPECT_EQ(held_of(query, keep, best_first, 0, true), looked_up);
        }
      }
    }
  };
  check("one piece");
  // Each transaction adds a piece to the index.
  for (int i = 0; i < 6; ++i) add(conn_, "見積もりの確認です。見積もり");
  ASSERT_GT(search_index_pieces(conn_).value_or(0), 1);
  check("several pieces");
}

// The lengths kept in the file serve a new connection's first ranking, which
// then reads no length of the index but those of blocks written since; the
// ranks stay FTS5's after every kind of write, kept or not yet kept.
TEST_F(SearchRank, KeptLengthsServeANewConnectionAndStayRightAfterWrites) {
  add(conn_, "見積もりの確認", 1500);
  add(conn_, "見積もり、見積もり", 70000);
  EXPECT_TRUE(first_ranking_read_every_length("nothing kept yet"));
  auto stored = store_segment_lengths(conn_);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, 3u);  // blocks 0, 1 and 68: those holding segments
  EXPECT_FALSE(first_ranking_read_every_length("kept"));

  struct Write {
    std::string_view what, sql;
    bool moves_lengths = true;
  };
  const Write writes[] = {
      {"an insert", "INSERT INTO segments (id, meeting_id, start_sec, text) VALUES (1501, 'm1', 0, '見積もり')"},
      {"a new block", "INSERT INTO segments (id, meeting_id, start_sec, text) VALUES (80000, 'm1', 0, '見積もり')"},
      {"a replaced text", "UPDATE segments SET text = '見積もり' WHERE id IN (4, 17, 1500)"},
      {"a delete", "DELETE FROM segments WHERE id IN (2, 70000)"},
      {"the trash", "UPDATE meetings SET deleted_at = '2024-01-01' WHERE id = 'm1'", false},
      {"the index behind the triggers' back",
       "INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', id, text FROM segments WHERE id IN (3, 5);"
       "INSERT INTO segments_fts(rowid, text) VALUES (5, '見積もり');"},
  };
  for (const Write& write : writes) {
    exec(conn_, write.sql);
    first_ranking_read_every_length(std::string(write.what) + ", not kept yet");
    stored = store_segment_lengths(conn_);
    ASSERT_TRUE(stored) << write.what << ": " << stored.error().message();
    EXPECT_EQ(*stored > 0, write.moves_lengths) << write.what;
    EXPECT_FALSE(first_ranking_read_every_length(std::string(write.what) + ", kept"));
    stored = store_segment_lengths(conn_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, 0u) << write.what << ": nothing left to write";
  }
}

// A store from before the table: opening it adds the table empty, and
// searches rank as before until the lengths are kept.
TEST_F(SearchRank, AStoreWithoutKeptLengthsRanksFromTheIndex) {
  exec(conn_, "DROP TABLE segments_text_lengths");
  db::Connection reopened = open_store(dir_.path());
  EXPECT_EQ(quil::testing::scalar(reopened, "SELECT count(*) FROM segments_text_lengths"), "0");
  EXPECT_TRUE(first_ranking_read_every_length("reopened"));
  ASSERT_TRUE(store_segment_lengths(reopened));
  EXPECT_FALSE(first_ranking_read_every_length("kept"));
}

TEST_F(SearchRank, AFileWithoutSegmentVersionsIsLeftToTheIndex) {
  exec(conn_, "DROP TRIGGER segments_text_versions_ai; DROP TRIGGER segments_text_versions_ad;"
              "DROP TRIGGER segments_text_versions_au; DROP TABLE segments_text_versions");
  auto ranking = rank_segment_matches(conn_, "見積もり");
  ASSERT_TRUE(ranking) << ranking.error().message();
  EXPECT_FALSE(*ranking);
}

TEST_F(SearchRank, AQueryFts5RefusesFailsWithItsError) {
  auto ranking = rank_segment_matches(conn_, "\"見積もり");
  ASSERT_FALSE(ranking);
  EXPECT_EQ(ranking.error().message(), "unterminated string");
}

}  // namespace
}  // namespace quil::search
