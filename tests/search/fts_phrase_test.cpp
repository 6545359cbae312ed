// A phrase's rows and start positions read from the transcript index's
// pages against FTS5's own answer for a query of the phrase (its rows and,
// through an auxiliary function, the offsets xInst and xPhraseFirst give),
// for many phrases over generated corpora, on indexes in the shapes the
// application leaves them in.
#include "search/fts_doclist.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/busy_statements.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::search {
namespace {

using quil::testing::busy_statements;
using quil::testing::exec;
using quil::testing::open_store;
using quil::testing::scalar;
using quil::testing::TempDir;

// Rows holding a phrase, each with the offsets where it starts.
using PhraseRows = std::vector<std::pair<int64_t, std::vector<uint32_t>>>;

std::string phrase_rows_text(const PhraseRows& rows) {
  std::string out;
  for (const auto& [rowid, starts] : rows) {
    out += std::to_string(rowid) + ":";
    for (uint32_t s : starts) out += " " + std::to_string(s);
    out += "; ";
  }
  return out;
}

// FTS5's instances of the query's only phrase in the current row, as
// "3 7 9": the offsets xInst gives, checked against xPhraseFirst's.
void phrase_starts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                            sqlite3_value**) {
  int count = 0;
  int rc = api->xInstCount(fts, &count);
  std::string by_inst, by_phrase;
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (phrase != 0 || column != 0) rc = SQLITE_ERROR;
    by_inst += std::to_string(offset) + " ";
  }
  Fts5PhraseIter iter;
  int column = 0, offset = 0;
  if (rc == SQLITE_OK) rc = api->xPhraseFirst(fts, 0, &iter, &column, &offset);
  for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
    by_phrase += std::to_string(offset) + " ";
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
  } else if (by_inst != by_phrase) {
    sqlite3_result_error(result, ("xInst and xPhraseFirst differ: " + by_inst + "/ " + by_phrase).c_str(), -1);
  } else {
    sqlite3_result_text(result, by_inst.c_str(), -1, SQLITE_TRANSIENT);
  }
}

void add_phrase_starts_function(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT fts5(?1)");
  ASSERT_TRUE(stmt);
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  ASSERT_TRUE(stmt->run());
  ASSERT_NE(api, nullptr);
  ASSERT_EQ(api->xCreateFunction(api, "test_phrase_starts", nullptr, &phrase_starts_function, nullptr), SQLITE_OK);
}

// What FTS5 answers for a query of the phrase alone.
PhraseRows fts5_phrase_rows(db::Connection& conn, std::string_view phrase) {
  PhraseRows out;
  auto stmt = conn.prepare(
      "SELECT rowid, test_phrase_starts(segments_fts) FROM segments_fts WHERE segments_fts MATCH ?1 ORDER BY rowid");
  EXPECT_TRUE(stmt) << stmt.error().message();
  if (!stmt) return out;
  stmt->bind(1, "\"" + std::string(phrase) + "\"");
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << phrase << ": " << row.error().message();
    if (!row || !*row) break;
    std::vector<uint32_t> starts;
    const std::string text(stmt->column_view(1));
    for (size_t at = 0; at < text.size();) {
      const size_t space = text.find(' ', at);
      starts.push_back(static_cast<uint32_t>(std::stoul(text.substr(at, space - at))));
      at = space + 1;
    }
    out.emplace_back(stmt->column_int(0), std::move(starts));
  }
  return out;
}

// A term's rows, each with its count of instances at offset or later: where
// the phrase could start, were the term read at that offset in it.
std::vector<TermPosting> rows_from_offset(db::Connection& conn, std::string_view term, uint32_t offset) {
  std::vector<TermPosting> out;
  auto read = read_phrase_postings(conn, std::vector<std::string>{std::string(term)},
                                   [&](int64_t rowid, std::span<const uint32_t> starts) {
                                     const auto from = std::ranges::count_if(starts, [&](uint32_t s) { return s >= offset; });
                                     if (from > 0) out.push_back({rowid, static_cast<uint32_t>(from)});
                                   });
  EXPECT_TRUE(read && *read) << term;
  return out;
}

// The reader's answer (of the rows `only` alone, when given, which must be
// handed the rows of one of the phrase's terms, each counted where the
// phrase could start): nullopt when it refused.
std::optional<PhraseRows> read_phrase_rows(db::Connection& conn, std::string_view phrase,
                                           std::optional<std::vector<int64_t>> only = std::nullopt) {
  auto terms = index_terms_of(conn, phrase);
  EXPECT_TRUE(terms) << terms.error().message();
  if (!terms) return std::nullopt;
  PhraseRows out;
  auto keep = [&](int64_t rowid, std::span<const uint32_t> starts) {
    out.emplace_back(rowid, std::vector<uint32_t>(starts.begin(), starts.end()));
  };
  std::vector<TermPosting> first_rows, first_counted;
  size_t first_count = 0;
  const FirstTermChoice choose = [&](size_t rows, const std::function<void(const PostingVisitor&)>& visit_rows) {
    first_count = rows;
    visit_rows([&](int64_t rowid, uint32_t instances) { first_rows.push_back({rowid, instances}); });
    return only;
  };
  auto read = only ? read_phrase_postings(conn, *terms, choose, keep) : read_phrase_postings(conn, *terms, keep);
  if (only && read && *read && !terms->empty()) {
    bool one_terms = false;
    for (size_t i = 0; i < terms->size() && !one_terms; ++i) {
      first_counted = rows_from_offset(conn, (*terms)[i], static_cast<uint32_t>(i));
      one_terms = first_rows == first_counted;
    }
    EXPECT_TRUE(one_terms) << phrase << ": not the rows of one of its terms";
    EXPECT_EQ(first_count, first_rows.size()) << phrase;
  }
  EXPECT_TRUE(read) << phrase << ": " << read.error().message();
  if (!read || !*read) return std::nullopt;
  return out;
}

// Texts made of a few characters (Japanese, mixed-case ASCII, a four-byte
// one), so that trigrams repeat within rows, overlap and recur across them;
// a text is kept as its characters, so phrases can be cut from it.
using Chars = std::vector<std::string>;

std::string joined(const Chars& chars, size_t from = 0, size_t count = std::string::npos) {
  std::string out;
  for (size_t i = from; i < chars.size() && i - from < count; ++i) out += chars[i];
  return out;
}

class FtsPhrase : public ::testing::Test {
 public:
  void SetUp() override {
    conn_ = open_store(dir_.path());
    exec(conn_, "INSERT INTO meetings (id) VALUES ('m1')");
    add_phrase_starts_function(conn_);
  }

  void TearDown() override {
    if (conn_.is_open()) {
      EXPECT_EQ(busy_statements(conn_), std::vector<std::string>{});
    }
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

  // Leaves each transaction's rows in a piece of their own.
  void keep_pieces() {
    set("automerge", 0);
    set("crisismerge", 64);
  }

  void optimize() { exec(conn_, "INSERT INTO segments_fts(segments_fts) VALUES('optimize')"); }

  int pieces() {
    return std::stoi(scalar(conn_, "SELECT count(DISTINCT id >> 37) FROM segments_fts_data WHERE id > 10"));
  }

  // A text of `length` characters drawn from `alphabet`.
  Chars random_text(const Chars& alphabet, size_t length) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    Chars text;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[pick(random_)]);
    return text;
  }

  // `count` rows of random texts in one transaction, kept as phrase sources.
  void add_random_rows(const Chars& alphabet, int count, size_t shortest, size_t longest) {
    std::uniform_int_distribution<size_t> length(shortest, longest);
    exec(conn_, "BEGIN");
    for (int i = 0; i < count; ++i) {
      texts_.push_back(random_text(alphabet, length(random_)));
      add(joined(texts_.back()));
    }
    exec(conn_, "COMMIT");
  }

  // Phrases of `shortest` to `longest` characters cut from the rows
  // written (so most are held somewhere), random ones of the alphabet (many
  // held nowhere) and `also`.
  std::vector<std::string> phrases(const Chars& alphabet, size_t count, const std::vector<std::string>& also = {},
                                   size_t shortest = 3, size_t longest = 9) {
    std::set<std::string> out(also.begin(), also.end());
    std::uniform_int_distribution<size_t> length(shortest, longest);
    for (size_t i = 0; i < count && !texts_.empty(); ++i) {
      const Chars& text = texts_[std::uniform_int_distribution<size_t>(0, texts_.size() - 1)(random_)];
      const size_t n = length(random_);
      if (text.size() < n) continue;
      out.insert(joined(text, std::uniform_int_distribution<size_t>(0, text.size() - n)(random_), n));
      out.insert(joined(random_text(alphabet, n)));
    }
    return {out.begin(), out.end()};
  }

  // Every phrase read both ways; returns how many rows the phrases matched
  // in all, so a case can check that it matched something.
  size_t expect_as_fts5(const std::vector<std::string>& phrases, const std::string& context) {
    size_t matched = 0;
    for (const std::string& phrase : phrases) {
      const std::optional<PhraseRows> read = read_phrase_rows(conn_, phrase);
      EXPECT_TRUE(read) << context << ", " << phrase << ": refused";
      if (!read) continue;
      const PhraseRows expected = fts5_phrase_rows(conn_, phrase);
      EXPECT_EQ(phrase_rows_text(*read), phrase_rows_text(expected)) << context << ", phrase " << phrase;
      matched += expected.size();
      // Some rows alone, asked for from the last: every other one holding
      // the phrase, and ids of every fifth row, most of them rows that do
      // not.
      std::set<int64_t> only;
      PhraseRows expected_of_only;
      for (size_t i = 0; i < expected.size(); i += 2) only.insert(expected[i].first);
      for (int64_t id = 1; id <= (expected.empty() ? 50 : expected.back().first + 3); id += 5) only.insert(id);
      for (const auto& row : expected) {
        if (only.contains(row.first)) expected_of_only.push_back(row);
      }
      const std::optional<PhraseRows> read_of_only =
          read_phrase_rows(conn_, phrase, std::vector<int64_t>(only.rbegin(), only.rend()));
      EXPECT_TRUE(read_of_only) << context << ", " << phrase << ": refused for some rows";
      if (!read_of_only) continue;
      EXPECT_EQ(phrase_rows_text(*read_of_only), phrase_rows_text(expected_of_only))
          << context << ", phrase " << phrase << " in some rows";
    }
    EXPECT_EQ(busy_statements(conn_), std::vector<std::string>{}) << context;
    return matched;
  }

  TempDir dir_;
  db::Connection conn_;
  std::mt19937 random_{20240607};
  std::vector<Chars> texts_;
};

const Chars kMixed = {"会", "議", "室", "の", "あ", "A", "b", "C", "𠮷"};
const Chars kTwo = {"a", "b"};
const Chars kRuns = {"あ", "あ", "あ", "あ", "い"};

// Phrases every corpus of kMixed is checked with beside generated ones: a
// term the index lacks, a phrase of one trigram, ASCII in other cases.
const std::vector<std::string> kMixedPhrases = {"zzzz", "会議室", "abc", "ABC", "aBcA", "会議室の会議室", "xyz会議"};

struct PhraseShape {
  const char* name;
  std::function<void(FtsPhrase&)> build_and_check;
};
void PrintTo(const PhraseShape& shape, std::ostream* out) { *out << shape.name; }

class FtsPhraseShapes : public FtsPhrase, public ::testing::WithParamInterface<PhraseShape> {};

TEST_P(FtsPhraseShapes, GivesFts5sRowsAndStartsForEveryPhrase) { GetParam().build_and_check(*this); }

const PhraseShape kPhraseShapes[] = {
    {"OnePiece",
     [](FtsPhrase& s) {
       for (int t = 0; t < 3; ++t) s.add_random_rows(kMixed, 200, 3, 40);
       s.optimize();
       EXPECT_EQ(s.pieces(), 1);
       EXPECT_GT(s.expect_as_fts5(s.phrases(kMixed, 150, kMixedPhrases), "one piece"), 300u);
     }},
    {"OnePieceWithDeleteMarkers",
     [](FtsPhrase& s) {
       // Index rows written and, between them, deletes of rows it never
       // held, in one transaction of the index alone and in ascending
       // rowid (a lower one would flush a piece): one piece whose entries
       // include delete markers.
       exec(s.conn_, "BEGIN");
       for (int64_t id = 1; id <= 70; ++id) {
         auto done = id % 7 == 0 ? s.conn_.execute("INSERT INTO segments_fts(segments_fts, rowid, text) "
                                                   "VALUES('delete', ?1, '会議室の予約')",
                                                   id)
                                 : s.conn_.execute("INSERT INTO segments_fts(rowid, text) VALUES(?1, ?2)", id,
                                                   id % 2 == 0 ? "会議室の予約" : "会議室で予約");
         EXPECT_TRUE(done) << done.error().message();
       }
       exec(s.conn_, "COMMIT");
       EXPECT_EQ(s.pieces(), 1);
       EXPECT_GT(s.expect_as_fts5({"会議室の予約", "会議室", "会議室で", "の予約"}, "markers in the only piece"), 50u);
     }},
    {"ManyPieces",
     [](FtsPhrase& s) {
       s.keep_pieces();
       for (int t = 0; t < 14; ++t) s.add_random_rows(kMixed, 40, 3, 40);
       EXPECT_GE(s.pieces(), 14);
       EXPECT_GT(s.expect_as_fts5(s.phrases(kMixed, 150, kMixedPhrases), "many pieces"), 300u);
     }},
    {"RowsUpdatedAndDeletedInNewerPieces",
     [](FtsPhrase& s) {
       s.add_random_rows(kMixed, 300, 3, 40);
       // Rows whose later texts keep the phrase's first trigram where it
       // was and change what follows (907: the older entries of the later
       // trigrams would still line up with it), or move the phrase (901:
       // only the newest entries line up). No later change touches them.
       s.add("会議室の予約", 907);
       s.add("xx会議室の予約", 901);
       s.optimize();
       s.keep_pieces();
       exec(s.conn_, "UPDATE segments SET text = '会議室で予約' WHERE id = 907");
       exec(s.conn_, "UPDATE segments SET text = 'x会議室の予約' WHERE id = 901");
       exec(s.conn_, "UPDATE segments SET text = '会議室の予約' WHERE id = 901");
       // Newer entries hiding older ones (a text changed, once or twice),
       // delete markers (rows deleted, one id written again after), and a
       // row changed in the transaction that wrote it.
       exec(s.conn_, "UPDATE segments SET text = '会議室の会議室 ABCabc' WHERE id % 5 = 0");
       exec(s.conn_, "DELETE FROM segments WHERE id % 7 = 0");
       exec(s.conn_, "UPDATE segments SET text = text || '議室の会議' WHERE id % 11 = 0");
       s.add("会議室の会議室の", 14);
       exec(s.conn_, "BEGIN");
       const int64_t id = s.add("まだ何もない");
       exec(s.conn_, "UPDATE segments SET text = '会議室の会議室の会議室' WHERE id = " + std::to_string(id));
       exec(s.conn_, "COMMIT");
       exec(s.conn_, "UPDATE segments SET text = 'abcb' WHERE id % 5 = 0 AND id % 3 = 0");
       EXPECT_GE(s.pieces(), 6);
       std::vector<std::string> phrases = s.phrases(kMixed, 150, kMixedPhrases);
       phrases.insert(phrases.end(), {"会議室の予約", "会議室の", "会議室で予約"});
       EXPECT_GT(s.expect_as_fts5(phrases, "updated and deleted"), 300u);
       s.optimize();
       s.expect_as_fts5(phrases, "merged");
     }},
    {"RunsOfOneCharacter",
     [](FtsPhrase& s) {
       // Rows of あ runs: one trigram many times over, its instances
       // overlapping, and phrases repeating it.
       s.keep_pieces();
       std::string run;
       for (int n = 0; n < 14; ++n, run += "あ") s.add(run);
       s.add_random_rows(kRuns, 60, 3, 30);
       s.add_random_rows(kRuns, 60, 3, 30);
       const std::vector<std::string> runs = {"あああ", "ああああ", "あああああ", "ああああああああ", "あああい",
                                              "いあああ", "ああいああ", "いいい"};
       EXPECT_GT(s.expect_as_fts5(s.phrases(kRuns, 60, runs), "runs in pieces"), 100u);
       s.optimize();
       EXPECT_GT(s.expect_as_fts5(s.phrases(kRuns, 60, runs), "runs merged"), 100u);
     }},
    {"LongPhrasesOfFewCharacters",
     [](FtsPhrase& s) {
       // Phrases of many trigrams, each of them in most rows: a phrase is
       // checked by some of its terms only, which must pin every one of its
       // characters (one left out would let a row differing there in).
       s.keep_pieces();
       s.add_random_rows(kTwo, 150, 10, 60);
       s.add_random_rows(kTwo, 150, 10, 60);
       const std::vector<std::string> two =
           s.phrases(kTwo, 120, {"aaaaaaaaaaaa", "abababababab", "aabbaabbaabbaa", "abbbbbbbbbbbba"}, 10, 20);
       EXPECT_GT(s.expect_as_fts5(two, "long phrases of two characters"), 300u);
       s.add_random_rows(kMixed, 200, 10, 60);
       const std::vector<std::string> mixed = s.phrases(kMixed, 80, {"会議室の会議室の会議室", "aBcAbCaBcA"}, 10, 16);
       EXPECT_GT(s.expect_as_fts5(mixed, "long mixed phrases"), 50u);
       s.optimize();
       s.expect_as_fts5(two, "long phrases merged");
     }},
    {"LongRowsWhosePoslistsSpanPages",
     [](FtsPhrase& s) {
       s.set("pgsz", 64);
       s.keep_pieces();
       s.add_random_rows(kTwo, 4, 2000, 4000);
       s.add_random_rows(kTwo, 30, 3, 20);
       s.add_random_rows(kTwo, 3, 2000, 4000);
       const std::vector<std::string> phrases = s.phrases(kTwo, 40, {"aaaaaaaa", "abababab", "ABba"});
       EXPECT_GT(s.expect_as_fts5(phrases, "long rows in pieces"), 100u);
       s.optimize();
       s.expect_as_fts5(phrases, "long rows merged");
     }},
    {"FewRowsOfCommonTermsOverManyPages",
     [](FtsPhrase& s) {
       // A rare trigram's few rows, checked against lists of common ones
       // that fill many small pages: most of those pages hold no candidate
       // and are stepped over, some hold one at either end, one a piece's
       // first or last rowid. Then rows deleted and changed in newer
       // pieces (markers, newer entries for a candidate) and all merged.
       s.set("pgsz", 64);
       s.keep_pieces();
       exec(s.conn_, "BEGIN");
       for (int64_t id = 1; id <= 900; ++id) {
         s.add(id % 97 == 1 || id % 211 == 0 || id == 900 ? "会議室の声真似をした会議室の" : "会議室の予約をした", id);
       }
       exec(s.conn_, "COMMIT");
       s.add_random_rows(kMixed, 200, 3, 30);
       const std::vector<std::string> phrases = {"会議室の声真似", "室の声真似を", "の声真似をした会議室",
                                                 "声真似をした", "会議室の予約", "をした会議室の", "声真似"};
       EXPECT_GT(s.expect_as_fts5(phrases, "few rows over many pages"), 800u);
       exec(s.conn_, "DELETE FROM segments WHERE id IN (98, 422, 900)");
       exec(s.conn_, "UPDATE segments SET text = '会議室で声真似をした' WHERE id = 195");
       exec(s.conn_, "UPDATE segments SET text = '会議室の声真似' WHERE id IN (300, 301, 302)");
       EXPECT_GE(s.pieces(), 4);
       EXPECT_GT(s.expect_as_fts5(phrases, "rows deleted and changed"), 800u);
       s.optimize();
       EXPECT_GT(s.expect_as_fts5(phrases, "merged"), 800u);
     }},
};

INSTANTIATE_TEST_SUITE_P(FtsPhraseIndexes, FtsPhraseShapes, ::testing::ValuesIn(kPhraseShapes),
                         [](const ::testing::TestParamInfo<PhraseShape>& info) { return std::string(info.param.name); });

// A phrase is looked up from its rarest term, wherever that term lies in it:
// a caller that chooses rows is offered that term's few rows, not the
// thousands of a common first term, and the rows found are FTS5's.
TEST_F(FtsPhrase, APhraseIsReadFromItsRarestTerm) {
  set("pgsz", 64);  // small pages, so that a few hundred rows' list fills many
  keep_pieces();
  exec(conn_, "BEGIN");
  for (int i = 0; i < 600; ++i) add(i % 3 == 0 ? "それについて話す" : "会議について確認");
  exec(conn_, "COMMIT");
  // The rare text in two rows, twice in one; its later trigrams alone near
  // a row's start (where the phrase cannot start).
  add("昨日について声真似をした");          // 601
  add("について声真似と、について声真似");  // 602
  add("て声真似だけ");                      // 603
  add("その声真似");                        // 604
  struct Case {
    const char* phrase;
    size_t most_offered;  // rows of its rarest term where the phrase could start
    PhraseRows rows;
  };
  const Case cases[] = {
      {"について声真", 2, {{601, {2}}, {602, {0, 9}}}},
      {"ついて声真似", 2, {{601, {3}}, {602, {1, 10}}}},
      {"いて声真似を", 3, {{601, {4}}}},
      {"声真似と", 4, {{602, {4}}}},
      {"て声真似だ", 4, {{603, {0}}}},
      {"会議について声真", 3, {}},
      {"について話す", 200, {}},  // its rarest term is common too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    auto terms = index_terms_of(conn_, c.phrase);
    ASSERT_TRUE(terms);
    size_t offered = 0;
    PhraseRows read;
    auto done = read_phrase_postings(
        conn_, *terms,
        [&](size_t rows, const std::function<void(const PostingVisitor&)>&) -> std::optional<std::vector<int64_t>> {
          offered = rows;
          return std::nullopt;
        },
        [&](int64_t rowid, std::span<const uint32_t> starts) {
          read.emplace_back(rowid, std::vector<uint32_t>(starts.begin(), starts.end()));
        });
    ASSERT_TRUE(done && *done);
    EXPECT_LE(offered, c.most_offered);
    const PhraseRows expected = fts5_phrase_rows(conn_, c.phrase);
    EXPECT_EQ(phrase_rows_text(read), phrase_rows_text(expected));
    if (!c.rows.empty()) {
      EXPECT_EQ(phrase_rows_text(read), phrase_rows_text(c.rows));
    }
  }
}

// Phrases whose every term is in the index, and none of which FTS5 finds:
// their terms are held by different rows, or apart in one.
TEST_F(FtsPhrase, FindsNoRowWhereTheTermsAreOnlyApart) {
  keep_pieces();
  add("abcd");
  add("bcdx");
  add("cdxy qrs");
  add("xyzabc");
  add("pqrx qrs");
  for (const char* phrase : {"abcdx", "bcdxy", "zabcd", "dxyzab", "pqrs"}) {
    auto terms = index_terms_of(conn_, phrase);
    ASSERT_TRUE(terms);
    for (const std::string& term : *terms) {
      std::vector<TermPosting> rows;
      ASSERT_EQ(read_term_postings(conn_, term, rows), true);
      EXPECT_FALSE(rows.empty()) << term;
    }
    EXPECT_EQ(read_phrase_rows(conn_, phrase), PhraseRows{}) << phrase;
    EXPECT_EQ(fts5_phrase_rows(conn_, phrase), PhraseRows{}) << phrase;
  }
}

// One term: the rows read_term_postings gives, each with as many starts as
// its count of instances.
TEST_F(FtsPhrase, OneTermGivesTheTermsRows) {
  keep_pieces();
  for (int t = 0; t < 5; ++t) add_random_rows(kMixed, 30, 3, 40);
  exec(conn_, "DELETE FROM segments WHERE id % 4 = 0");
  for (const char* term : {"会議室", "abc", "あああ", "zzz"}) {
    std::vector<TermPosting> counted;
    ASSERT_EQ(read_term_postings(conn_, term, counted), true);
    const std::optional<PhraseRows> read = read_phrase_rows(conn_, term);
    ASSERT_TRUE(read);
    std::vector<TermPosting> from_starts;
    for (const auto& [rowid, starts] : *read) from_starts.push_back({rowid, static_cast<uint32_t>(starts.size())});
    EXPECT_EQ(from_starts, counted) << term;
  }
}

// The visitor is called after the reading, so it may query the connection;
// it is not called at all when the reader refuses; no terms is an error.
TEST_F(FtsPhrase, VisitorMayUseTheConnectionAndIsNotCalledOnARefusal) {
  add("会議室の予約");
  add("会議室の会議室");
  const std::vector<std::string> terms = {"会議室", "議室の"};
  std::vector<std::string> texts;
  auto read = read_phrase_postings(conn_, terms, [&](int64_t rowid, std::span<const uint32_t>) {
    texts.push_back(scalar(conn_, "SELECT text FROM segments WHERE id = " + std::to_string(rowid)));
  });
  ASSERT_EQ(read, true);
  EXPECT_EQ(texts, (std::vector<std::string>{"会議室の予約", "会議室の会議室"}));
  // A choice of no row reads on none.
  size_t visited = 0;
  const FirstTermChoice none_kept = [](size_t, const std::function<void(const PostingVisitor&)>&) {
    return std::optional<std::vector<int64_t>>(std::vector<int64_t>{});
  };
  EXPECT_EQ(read_phrase_postings(conn_, terms, none_kept, [&](int64_t, std::span<const uint32_t>) { ++visited; }), true);
  EXPECT_EQ(visited, 0u);

  int calls = 0;
  auto count_calls = [&](int64_t, std::span<const uint32_t>) { ++calls; };
  exec(conn_, "BEGIN");
  add("会議室の三階");
  EXPECT_EQ(read_phrase_postings(conn_, terms, count_calls), false) << "inside a transaction that wrote";
  exec(conn_, "ROLLBACK");
  exec(conn_,
       "DROP TABLE segments_fts; CREATE VIRTUAL TABLE segments_fts USING fts5(text, content='segments', "
       "content_rowid='id', tokenize='trigram', detail=column); "
       "INSERT INTO segments_fts(segments_fts) VALUES('rebuild')");
  EXPECT_EQ(read_phrase_postings(conn_, terms, count_calls), false) << "positions of each column only";
  EXPECT_EQ(calls, 0);

  auto none = read_phrase_postings(conn_, std::vector<std::string>{}, count_calls);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, db::DbError::Kind::InvalidArgument);

}

// Positions that do not decode as a poslist of one column (here a column
// marker in the second term's list) get a refusal, not a list.
TEST_F(FtsPhrase, RefusesAPoslistItDoesNotKnow) {
  set("pgsz", 64);
  exec(conn_, "BEGIN");
  for (int i = 0; i < 200; ++i) add(i % 2 == 0 ? "xyz議事録" : "議事録");
  exec(conn_, "COMMIT");
  optimize();
  const std::vector<std::string> terms = {"議事録", "事録x"};  // never together: only the first is read
  const std::vector<std::string> spoiled = {"xyz", "yz議", "z議事"};
  ASSERT_EQ(read_phrase_postings(conn_, spoiled, [](int64_t, std::span<const uint32_t>) {}), true);
  // The page where "z議事" starts: a column marker written over the first
  // position of its first row.
  const std::string key = "0z議事";
  auto stmt = conn_.prepare("SELECT id, block FROM segments_fts_data WHERE id = (SELECT (segid << 37) + (pgno >> 1) "
                            "FROM segments_fts_idx WHERE term <= ?1 ORDER BY term DESC LIMIT 1)");
  ASSERT_TRUE(stmt);
  stmt->bind(1, db::Blob(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  ASSERT_EQ(stmt->step(), true);
  const int64_t id = stmt->column_int(0);
  std::vector<unsigned char> block = stmt->column_blob(1);
  stmt->reset();
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  const size_t term_at = bytes.find("z議事");
  ASSERT_NE(term_at, std::string_view::npos);
  // The term, then the first rowid and the poslist's size (one byte each
  // for a small rowid and a short list), then its first position.
  const size_t rowid_at = term_at + std::string_view("z議事").size();
  ASSERT_LT(block[rowid_at], 0x80);
  ASSERT_LT(block[rowid_at + 1], 0x80);
  block[rowid_at + 2] = 0x01;
  auto done = conn_.execute("UPDATE segments_fts_data SET block = ?1 WHERE id = ?2", db::Blob(block), id);
  ASSERT_TRUE(done) << done.error().message();
  int calls = 0;
  EXPECT_EQ(read_phrase_postings(conn_, spoiled, [&](int64_t, std::span<const uint32_t>) { ++calls; }), false);
  EXPECT_EQ(calls, 0);
  // A phrase that does not reach the spoiled list still reads.
  EXPECT_EQ(read_phrase_postings(conn_, terms, [](int64_t, std::span<const uint32_t>) {}), true);
}

}  // namespace
}  // namespace quil::search
