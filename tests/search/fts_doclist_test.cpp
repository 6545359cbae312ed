// A term's postings read from the transcript index's pages against FTS5's
// own answer for a query of the term (its rows and, through an auxiliary
// function, xInstCount), for every term of indexes in the shapes the
// application leaves them in; and, for indexes this reader does not know
// or pages that do not decode, a refusal rather than a list.
#include "search/fts_doclist.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>

#include "support/busy_statements.hpp"
#include "util/utf8.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::search {

void PrintTo(const TermPosting& posting, std::ostream* out) {
  *out << "{" << posting.rowid << ", " << posting.instances << "}";
}

namespace {

using quil::testing::busy_statements;
using quil::testing::exec;
using quil::testing::open_store;
using quil::testing::scalar;
using quil::testing::segments_index_terms;
using quil::testing::TempDir;

// Texts with Japanese and mixed-case ASCII, terms that share all but their
// last character (会議室, 会議録, 会議中; abc, abd, abe), four-byte
// characters, and repeats of a term within a row.
const std::vector<std::string> kTexts = {
    "会議室の予約を確認します",
    "会議録を共有してください",
    "会議中です。会議室は三階",
    "ABC abd ABE abc",
    "Zoom会議とTeams会議",
    "𠮷野家で𠮷田さんと会議",
    "見積もり見積もり見積もり",
    "予算と見積もり、来週までに",
    "abcabcabc",
    "会議",
};

// An auxiliary function answering FTS5's own count of the phrase's
// instances in the current row.
void instances_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  int count = 0;
  const int rc = api->xInstCount(fts, &count);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
  } else {
    sqlite3_result_int(result, count);
  }
}

class FtsDoclist : public ::testing::Test {
 public:
  void SetUp() override {
    conn_ = open_store(dir_.path());
    exec(conn_, "INSERT INTO meetings (id) VALUES ('m1')");
    add_instance_function(conn_);
  }

  void TearDown() override {
    if (conn_.is_open()) {
      EXPECT_EQ(busy_statements(conn_), std::vector<std::string>{});
    }
  }

  static void add_instance_function(db::Connection& conn) {
    auto stmt = conn.prepare("SELECT fts5(?1)");
    ASSERT_TRUE(stmt);
    fts5_api* api = nullptr;
    sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    ASSERT_TRUE(stmt->run());
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->xCreateFunction(api, "test_instances", nullptr, &instances_function, nullptr), SQLITE_OK);
  }

  int64_t add(std::string_view text, std::optional<int64_t> id = std::nullopt) {
    auto done = conn_.execute("INSERT INTO segments (id, meeting_id, start_sec, text) VALUES (?1, 'm1', 0, ?2)", id,
                              text);
    EXPECT_TRUE(done) << done.error().message();
    return conn_.last_insert_rowid();
  }

  void set(std::string_view option, int value) {
    auto done =
        conn_.execute("INSERT INTO segments_fts(segments_fts, rank) VALUES(?1, ?2)", option, static_cast<int64_t>(value));
    EXPECT_TRUE(done) << option << ": " << done.error().message();
  }

  // Rows in one transaction of their own, each a text of kTexts with the
  // row's number, so terms differ in how many rows hold them.
  void add_rows(int count, int seed = 0) {
    exec(conn_, "BEGIN");
    for (int i = 0; i < count; ++i) {
      const int n = seed + i;
      add(kTexts[(n * 7 + n / 13) % kTexts.size()] + " 第" + std::to_string(n % 37) + "回");
    }
    exec(conn_, "COMMIT");
  }

  // What FTS5 answers for a query of the term alone.
  std::vector<TermPosting> fts5_answer(db::Connection& conn, std::string_view term) {
    std::string phrase = "\"";
    for (char c : term) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += "\"";
    std::vector<TermPosting> out;
    auto stmt = conn.prepare(
        "SELECT rowid, test_instances(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return out;
    stmt->bind(1, phrase);
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << term << ": " << row.error().message();
      if (!row || !*row) break;
      out.push_back({stmt->column_int(0), static_cast<uint32_t>(stmt->column_int(1))});
    }
    return out;
  }

  // Every term of the index, and terms it lacks (beside ones it has), read
  // both ways. Returns how many terms it compared.
  size_t expect_as_fts5(const std::string& context) {
    std::vector<std::string> terms = segments_index_terms(conn_);
    for (std::string_view absent : {"会議X", "zzz", "abf", "ab", "会議室会"}) terms.emplace_back(absent);
    std::vector<TermPosting> read;
    for (const std::string& term : terms) {
      auto answered = read_term_postings(conn_, term, read);
      EXPECT_TRUE(answered) << context << ", " << term << ": " << answered.error().message();
      if (!answered) continue;
      EXPECT_TRUE(*answered) << context << ", " << term << ": refused";
      EXPECT_EQ(read, fts5_answer(conn_, term)) << context << ", term " << term;
    }
    EXPECT_EQ(busy_statements(conn_), std::vector<std::string>{}) << context;
    expect_prefixes_as_fts5(context, terms);
    return terms.size();
  }

  // The rows read for a prefix, each once, ascending.
  static std::vector<int64_t> prefix_rows(db::Connection& conn, std::string_view prefix, size_t most,
                                          PrefixRows expected, const std::string& context) {
    std::vector<int64_t> rows;
    auto answered = read_prefix_rows(conn, prefix, most, [&](int64_t rowid) { rows.push_back(rowid); });
    EXPECT_TRUE(answered) << context << ", prefix " << prefix << ": " << answered.error().message();
    if (answered) {
      EXPECT_EQ(*answered, expected) << context << ", prefix " << prefix;
    }
    std::ranges::sort(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
  }

  // For prefixes of every term (its first byte, character, two characters
  // and the whole term) and a few no term has: the rows of every term
  // with the prefix, as FTS5 answers each term.
  void expect_prefixes_as_fts5(const std::string& context, const std::vector<std::string>& terms) {
    std::set<std::string> prefixes = {"zz", "\x01", "\xF4\x8F"};
    for (const std::string& term : terms) {
      prefixes.insert(term.substr(0, 1));
      const size_t first = util::utf8_char_size(term, 0);
      prefixes.insert(term.substr(0, first));
      prefixes.insert(term.substr(0, first + util::utf8_char_size(term, first)));
      prefixes.insert(term);
    }
    for (const std::string& prefix : prefixes) {
      std::set<int64_t> expected;
      for (const std::string& term : terms) {
        if (!term.starts_with(prefix)) continue;
        for (const TermPosting& posting : fts5_answer(conn_, term)) expected.insert(posting.rowid);
      }
      EXPECT_EQ(prefix_rows(conn_, prefix, SIZE_MAX, PrefixRows::Read, context),
                std::vector<int64_t>(expected.begin(), expected.end()))
          << context << ", prefix " << prefix;
    }
    EXPECT_EQ(busy_statements(conn_), std::vector<std::string>{}) << context;
  }

  std::string count(std::string_view sql) { return scalar(conn_, sql); }

  // The index's pieces, and those whose first pages a merge under way
  // has already moved on (so they start past page 1).
  int pieces() { return std::stoi(count("SELECT count(DISTINCT id >> 37) FROM segments_fts_data WHERE id > 10")); }
  int pieces_started_late() {
    return std::stoi(count("SELECT count(*) FROM (SELECT min(id & 2147483647) AS first FROM segments_fts_data "
                           "WHERE id > 10 AND (id >> 36) & 1 = 0 GROUP BY id >> 37) WHERE first > 1"));
  }

  TempDir dir_;
  db::Connection conn_;
};

struct IndexShape {
  const char* name;
  std::function<void(FtsDoclist&)> build_and_check;
};
void PrintTo(const IndexShape& shape, std::ostream* out) { *out << shape.name; }

class FtsDoclistShapes : public FtsDoclist, public ::testing::WithParamInterface<IndexShape> {};

TEST_P(FtsDoclistShapes, GivesWhatFts5AnswersForEveryTerm) { GetParam().build_and_check(*this); }

const IndexShape kShapes[] = {
    {"EmptyIndexAndDeleteMarkers",
     [](FtsDoclist& s) {
       EXPECT_EQ(s.expect_as_fts5("empty"), 5u);
       // One piece with a delete marker: a row written and a delete of a
       // row the index never held, in one transaction.
       exec(s.conn_,
            "BEGIN; INSERT INTO segments_fts(rowid, text) VALUES(1, '会議室の予約'); "
            "INSERT INTO segments_fts(segments_fts, rowid, text) VALUES('delete', 5, '会議室'); COMMIT");
       EXPECT_EQ(s.pieces(), 1);
       s.expect_as_fts5("a marker in the only piece");
       // Rows written and then deleted: pieces of delete markers.
       s.set("automerge", 0);
       s.set("crisismerge", 64);
       s.add_rows(30);
       exec(s.conn_, "DELETE FROM segments WHERE id > 1");
       EXPECT_GE(s.pieces(), 2);
       s.expect_as_fts5("all but one deleted");
     }},
    {"OneMergedPiece",
     [](FtsDoclist& s) {
       for (int t = 0; t < 4; ++t) s.add_rows(500, t * 500);
       exec(s.conn_, "INSERT INTO segments_fts(segments_fts) VALUES('optimize')");
       EXPECT_EQ(s.pieces(), 1);
       EXPECT_GT(s.expect_as_fts5("merged"), 40u);
     }},
    {"PiecesOfSeparateTransactions",
     [](FtsDoclist& s) {
       s.set("automerge", 0);
       s.set("crisismerge", 64);
       for (int t = 0; t < 12; ++t) s.add_rows(40, t * 40);
       // Each statement of a transaction flushes FTS5's pending changes:
       // a piece per row, some merged when a level fills.
       EXPECT_GE(s.pieces(), 12);
       s.expect_as_fts5("many pieces");
     }},
    {"RowsUpdatedAndDeletedBetweenPieces",
     [](FtsDoclist& s) {
       s.add_rows(400);
       exec(s.conn_, "INSERT INTO segments_fts(segments_fts) VALUES('optimize')");
       s.set("automerge", 0);
       s.set("crisismerge", 64);
       // Changed texts, deleted rows, a deleted id written again, a row
       // changed twice in separate transactions and one changed in the
       // transaction that wrote it.
       exec(s.conn_, "UPDATE segments SET text = '会議室は二階 ABC' WHERE id % 5 = 0");
       exec(s.conn_, "DELETE FROM segments WHERE id % 7 = 0");
       exec(s.conn_, "UPDATE segments SET text = text || ' 会議録' WHERE id % 11 = 0");
       s.add("会議中に会議室へ", 14);
       exec(s.conn_, "BEGIN");
       const int64_t id = s.add("まだ何もない");
       exec(s.conn_, "UPDATE segments SET text = '会議、会議、会議' WHERE id = " + std::to_string(id));
       exec(s.conn_, "COMMIT");
       exec(s.conn_, "UPDATE segments SET text = 'abcd' WHERE id % 5 = 0 AND id % 3 = 0");
       EXPECT_GE(s.pieces(), 6);
       s.expect_as_fts5("updated and deleted");
     }},
    {"MergesUnderWay",
     [](FtsDoclist& s) {
       // Small pages make each automatic merge stop part-way.
       s.set("pgsz", 64);
       int started_late = 0;
       for (int t = 0; t < 10; ++t) {
         s.add_rows(50, t * 50);
         exec(s.conn_, "DELETE FROM segments WHERE id % 9 = " + std::to_string(t % 9));
         started_late = std::max(started_late, s.pieces_started_late());
         s.expect_as_fts5("after transaction " + std::to_string(t));
       }
       EXPECT_GT(started_late, 0);
     }},
    {"DoclistOverManyPages",
     [](FtsDoclist& s) {
       s.set("pgsz", 64);
       for (int t = 0; t < 5; ++t) {
         exec(s.conn_, "BEGIN");
         for (int i = 0; i < 10000; ++i) s.add(i % 3 == 0 ? "議事録 議事録" : "議事録");
         exec(s.conn_, "COMMIT");
       }
       exec(s.conn_, "DELETE FROM segments WHERE id % 1000 = 0");
       std::vector<TermPosting> read;
       ASSERT_EQ(read_term_postings(s.conn_, "議事録", read), true);
       EXPECT_EQ(read.size(), 49950u);
       s.expect_as_fts5("before merging");
       exec(s.conn_, "INSERT INTO segments_fts(segments_fts) VALUES('optimize')");
       s.expect_as_fts5("merged");
     }},
    {"PoslistOverPages",
     [](FtsDoclist& s) {
       s.set("pgsz", 64);
       s.set("automerge", 0);
       std::string long_text;
       for (int i = 0; i < 3000; ++i) long_text += i % 500 == 0 ? "会議abc" : "abc";
       exec(s.conn_, "BEGIN");
       s.add("abc");
       s.add(long_text);
       s.add("abcabc");
       s.add(long_text + "xyz");
       exec(s.conn_, "COMMIT");
       s.add(long_text);
       s.add("abc abd");
       s.expect_as_fts5("before merging");
       exec(s.conn_, "INSERT INTO segments_fts(segments_fts) VALUES('optimize')");
       s.expect_as_fts5("merged");
     }},
};

INSTANTIATE_TEST_SUITE_P(FtsDoclistIndexes, FtsDoclistShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<IndexShape>& info) { return std::string(info.param.name); });

// Texts in, the index's terms out: the trigrams in order, case folded, and
// exactly the terms FTS5 stores for them.
TEST_F(FtsDoclist, TermsOfATextAreTheIndexsTrigrams) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"ABCd", {"abc", "bcd"}},
      {"Zoom会議", {"zoo", "oom", "om会", "m会議"}},
      {"会議室の予約", {"会議室", "議室の", "室の予", "の予約"}},
      {"𠮷野家", {"𠮷野家"}},
      {"ab", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto terms = index_terms_of(conn_, c.text);
    ASSERT_TRUE(terms) << terms.error().message();
    EXPECT_EQ(*terms, c.terms) << c.text;
  }
  std::set<std::string> made;
  for (const std::string& text : kTexts) {
    add(text);
    auto terms = index_terms_of(conn_, text);
    ASSERT_TRUE(terms) << terms.error().message();
    made.insert(terms->begin(), terms->end());
  }
  const std::vector<std::string> stored = segments_index_terms(conn_);
  EXPECT_EQ(std::vector<std::string>(made.begin(), made.end()), stored);
}

// An index in a shape the reader does not know, or records that do not
// decode as expected, gets a refusal (or an error), never a list.
TEST_F(FtsDoclist, RefusesWhatItDoesNotKnow) {
  set("pgsz", 64);
  exec(conn_, "BEGIN");
  for (int i = 0; i < 300; ++i) add(i % 50 == 0 ? "議事録と会議" : "議事録");
  exec(conn_, "COMMIT");
  exec(conn_, "INSERT INTO segments_fts(segments_fts) VALUES('optimize')");
  conn_.close();
  const std::filesystem::path original = dir_.path() / "quil.db";

  // Rewrites one record of segments_fts_data with change applied.
  using Bytes = std::vector<unsigned char>;
  auto rewrite = [](db::Connection& conn, int64_t id, const std::function<void(Bytes&)>& change) {
    auto stmt = conn.prepare("SELECT block FROM segments_fts_data WHERE id = ?1");
    ASSERT_TRUE(stmt);
    stmt->bind(1, id);
    ASSERT_EQ(stmt->step(), true) << id;
    Bytes bytes = stmt->column_blob(0);
    stmt->reset();
    change(bytes);
    auto done = conn.execute("UPDATE segments_fts_data SET block = ?1 WHERE id = ?2", db::Blob(bytes), id);
    ASSERT_TRUE(done) << done.error().message();
  };
  // A page in the middle of the term's doclist: no term starts on it, a
  // rowid does.
  auto middle_page = [](db::Connection& conn) {
    const auto ids = quil::testing::column(
        conn, "SELECT id FROM segments_fts_data WHERE id > 10 AND (id >> 36) & 1 = 0 "
              "AND hex(substr(block, 3, 2)) = printf('%04X', length(block)) AND hex(substr(block, 1, 2)) != '0000' "
              "ORDER BY id LIMIT 1 OFFSET 2");
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? int64_t{0} : static_cast<int64_t>(std::stoll(ids[0]));
  };

  struct Case {
    const char* name;
    std::function<void(db::Connection&)> spoil;
  };
  const Case cases[] = {
      {"nothing changed", [](db::Connection&) {}},
      {"a structure of the newer layout",
       [&](db::Connection& conn) {
         rewrite(conn, 10, [](Bytes& b) { b.insert(b.begin() + 4, {0xFF, 0x00, 0x00, 0x01}); });
       }},
      {"a structure cut short", [&](db::Connection& conn) { rewrite(conn, 10, [](Bytes& b) { b.pop_back(); }); }},
      {"a structure with bytes after its pieces",
       [&](db::Connection& conn) { rewrite(conn, 10, [](Bytes& b) { b.push_back(0); }); }},
      {"a newer format version",
       [](db::Connection& conn) { exec(conn, "UPDATE segments_fts_config SET v = 5 WHERE k = 'version'"); }},
      {"positions of each column (detail=column)",
       [](db::Connection& conn) {
         exec(conn,
              "DROP TABLE segments_fts; CREATE VIRTUAL TABLE segments_fts USING fts5(text, content='segments', "
              "content_rowid='id', tokenize='trigram', detail=column); "
              "INSERT INTO segments_fts(segments_fts) VALUES('rebuild')");
       }},
      {"a page of the doclist missing",
       [&](db::Connection& conn) {
         auto done = conn.execute("DELETE FROM segments_fts_data WHERE id = ?1", middle_page(conn));
         ASSERT_TRUE(done);
       }},
      {"a page of the doclist cut short",
       [&](db::Connection& conn) { rewrite(conn, middle_page(conn), [](Bytes& b) { b.resize(b.size() - 3); }); }},
      {"a page whose first rowid is not where it says",
       [&](db::Connection& conn) { rewrite(conn, middle_page(conn), [](Bytes& b) { b[1] += 1; }); }},
      {"a poslist with a column marker (a table of one column has none)",
       [&](db::Connection& conn) {
         rewrite(conn, middle_page(conn), [](Bytes& b) {
           size_t at = (size_t{b[0]} << 8) | b[1];  // the page's first rowid
           while (b[at] & 0x80) ++at;
           b[at + 2] = 0x01;  // after the rowid and the poslist's size
         });
       }},
      {"a transaction that wrote (FTS5 may hold its changes in memory)",
       [](db::Connection& conn) {
         exec(conn, "BEGIN");
         auto done = conn.execute("INSERT INTO segments (meeting_id, start_sec, text) VALUES ('m1', 0, '議事録')");
         ASSERT_TRUE(done);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path copy = dir_.path() / ("copy" + std::to_string(n++));
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(original, copy / "quil.db");
    db::Connection conn = open_store(copy);
    add_instance_function(conn);
    c.spoil(conn);
    std::vector<TermPosting> read = {{1, 1}, {2, 2}};
    auto answered = read_term_postings(conn, "議事録", read);
    if (&c == &cases[0]) {  // nothing changed: the list is read
      ASSERT_EQ(answered, true) << c.name;
      EXPECT_EQ(read.size(), 300u);
      EXPECT_EQ(read, fts5_answer(conn, "議事録"));
    } else {
      EXPECT_TRUE(!answered || !*answered) << c.name << ": answered with " << read.size() << " rows";
      EXPECT_EQ(read, std::vector<TermPosting>{}) << c.name;
    }
    const std::vector<int64_t> prefixed =
        prefix_rows(conn, "議", SIZE_MAX, &c == &cases[0] ? PrefixRows::Read : PrefixRows::Unknown, c.name);
    if (&c == &cases[0]) {
      EXPECT_EQ(prefixed.size(), 300u);
    } else {
      EXPECT_EQ(prefixed, std::vector<int64_t>{}) << c.name;
    }
    EXPECT_EQ(busy_statements(conn), std::vector<std::string>{}) << c.name;
    if (conn.in_transaction()) exec(conn, "ROLLBACK");
  }
}

// A prefix whose terms' lists hold more entries than asked for stops the
// reading and hands nothing out.
TEST_F(FtsDoclist, APrefixOfMoreRowsThanAskedForIsTooMany) {
  set("automerge", 0);
  for (int t = 0; t < 3; ++t) add_rows(40, t * 40);
  exec(conn_, "DELETE FROM segments WHERE id % 4 = 0");  // markers count as entries too
  const std::string prefix = "会議";
  const std::vector<int64_t> all = prefix_rows(conn_, prefix, SIZE_MAX, PrefixRows::Read, "unbounded");
  ASSERT_GT(all.size(), 10u);
  EXPECT_EQ(prefix_rows(conn_, prefix, all.size() - 1, PrefixRows::TooMany, "bounded below its rows"),
            std::vector<int64_t>{});
  EXPECT_EQ(prefix_rows(conn_, prefix, 1'000'000, PrefixRows::Read, "bounded above"), all);
  auto empty = read_prefix_rows(conn_, "", SIZE_MAX, [](int64_t) {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, db::DbError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace quil::search
