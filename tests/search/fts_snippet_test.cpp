// The excerpt made in memory against FTS5's own snippet() of the same rows,
// byte for byte: the instances handed to trigram_snippet are the ones FTS5
// reports for the row (through an auxiliary function's xInst), so any
// difference is in the tokens, the window or the marking.
#include "search/fts_snippet.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::search {
namespace {

using quil::testing::exec;
using quil::testing::open_store;
using quil::testing::TempDir;

// What FTS5 reported for one row of a query.
struct Fts5Row {
  int64_t rowid = 0;
  std::string text;
  std::string snippet;
  std::vector<int> phrase_tokens;
  std::vector<PhraseInstance> instances;
};

// An auxiliary function that records the row's phrase sizes and xInst
// instances (all in column 0: the table has one) into its user data.
void record_instances_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                               sqlite3_value**) {
  auto* rows = static_cast<std::vector<Fts5Row>*>(api->xUserData(fts));
  Fts5Row row;
  row.rowid = api->xRowid(fts);
  for (int p = 0; p < api->xPhraseCount(fts); ++p) row.phrase_tokens.push_back(api->xPhraseSize(fts, p));
  int count = 0;
  int rc = api->xInstCount(fts, &count);
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    int phrase = 0;
    int column = 0;
    int token = 0;
    rc = api->xInst(fts, i, &phrase, &column, &token);
    row.instances.push_back({phrase, token});
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  rows->push_back(std::move(row));
  sqlite3_result_null(result);
}

// Bytes shown so that markers, NULs and invalid UTF-8 can be told apart.
std::string visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0xFE) {
      out += "<FE>";
    } else if (c == 0xFF) {
      out += "<FF>";
    } else if (c < 0x20) {
      out += fmt::format("<{:02X}>", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string listed(const std::vector<PhraseInstance>& instances) {
  std::string out;
  for (const PhraseInstance& i : instances) out += fmt::format(" {}:{}", i.phrase, i.token);
  return out;
}

// A phrase of the query language holding text as it is.
std::string as_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

struct Markers {
  std::string open;
  std::string close;
  std::string ellipsis;
};
const Markers kSearchMarkers{"\xFE", "\xFF", "…"};
const Markers kReadable{"[", "]", "…"};

class FtsSnippet : public ::testing::Test {
 public:
  void SetUp() override {
    conn_ = open_store(dir_.path());
    exec(conn_, "INSERT INTO meetings (id) VALUES ('m1')");
    auto stmt = conn_.prepare("SELECT fts5(?1)");
    ASSERT_TRUE(stmt);
    fts5_api* api = nullptr;
    sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    ASSERT_TRUE(stmt->run());
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->xCreateFunction(api, "record_instances", &recorded_, &record_instances_function, nullptr),
              SQLITE_OK);
  }

  int64_t add(std::string_view text) {
    auto done = conn_.execute("INSERT INTO segments (meeting_id, start_sec, text) VALUES ('m1', 0, ?1)", text);
    EXPECT_TRUE(done) << done.error().message();
    return conn_.last_insert_rowid();
  }

  // FTS5's snippet and instances for every row the query matches (only
  // `rowid` when given).
  std::vector<Fts5Row> fts5_rows(std::string_view query, int tokens, const Markers& m,
                                 std::optional<int64_t> rowid = std::nullopt) {
    std::string sql =
        "SELECT rowid, text, snippet(segments_fts, 0, ?2, ?3, ?4, ?5), record_instances(segments_fts) "
        "FROM segments_fts WHERE segments_fts MATCH ?1";
    if (rowid) sql += " AND rowid = ?6";
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return {};
    stmt->bind_all(query, m.open, m.close, m.ellipsis, tokens);
    if (rowid) stmt->bind(6, *rowid);
    recorded_.clear();
    std::vector<Fts5Row> rows;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << visible(query) << ": " << row.error().message();
      if (!row || !*row) break;
      EXPECT_EQ(recorded_.back().rowid, stmt->column_int(0));
      Fts5Row facts = std::move(recorded_.back());
      facts.text = stmt->column_text(1);
      facts.snippet = stmt->column_text(2);
      rows.push_back(std::move(facts));
    }
    return rows;
  }

  // FTS5's snippet of a row read without a match.
  std::string fts5_unmatched(int64_t rowid, int tokens, const Markers& m) {
    auto stmt = conn_.prepare("SELECT snippet(segments_fts, 0, ?2, ?3, ?4, ?5) FROM segments_fts WHERE rowid = ?1");
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return {};
    stmt->bind_all(rowid, m.open, m.close, m.ellipsis, tokens);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return row && *row ? stmt->column_text(0) : std::string();
  }

  std::string ours(const Fts5Row& row, int tokens, const Markers& m) {
    auto made = trigram_snippet(conn_, row.text, row.instances, row.phrase_tokens, m.open, m.close, m.ellipsis, tokens);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : std::string("<failed>");
  }

  // Compares every matching row; returns how many rows it compared.
  size_t expect_as_fts5(std::string_view query, int tokens, const Markers& m = kSearchMarkers) {
    const std::vector<Fts5Row> rows = fts5_rows(query, tokens, m);
    for (const Fts5Row& row : rows) {
      const std::string made = ours(row, tokens, m);
      if (made != row.snippet && ++mismatches_ <= 12) {
        ADD_FAILURE() << "query " << visible(query) << ", tokens " << tokens << ", row " << row.rowid << "\n  text   "
                      << visible(row.text) << "\n  inst  " << listed(row.instances) << "\n  fts5   "
                      << visible(row.snippet) << "\n  ours   " << visible(made);
      }
      if (row.snippet.starts_with(m.ellipsis)) ++seen_.leading_ellipsis;
      if (row.snippet.ends_with(m.ellipsis)) ++seen_.trailing_ellipsis;
      for (size_t i = 1; i < row.instances.size(); ++i) {
        const PhraseInstance& before = row.instances[i - 1];
        if (row.instances[i].token < before.token + row.phrase_tokens[static_cast<size_t>(before.phrase)]) {
          ++seen_.overlapping;
          break;
        }
      }
    }
    return rows.size();
  }

  struct Seen {
    size_t leading_ellipsis = 0;
    size_t trailing_ellipsis = 0;
    size_t overlapping = 0;
  };

  TempDir dir_;
  db::Connection conn_;
  std::vector<Fts5Row> recorded_;
  size_t mismatches_ = 0;
  Seen seen_;
};

// splitmix64, so the generated rows are the same on every machine.
struct SnippetRng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <class T>
  const T& pick(const std::vector<T>& list) {
    return list[below(list.size())];
  }
};

// Japanese talk, ASCII in mixed case, full-width letters, characters whose
// case folding changes their length in bytes (the Kelvin and ohm signs and
// ẞ fold shorter, Ⱥ longer), a four-byte character, repeats that make overlapping and
// adjacent instances, and bytes that are not UTF-8 (the markers' among them).
const std::vector<std::string> kSnippetWords = {
    "会議", "予算", "見積もり", "確認します", "資料", "共有", "来週", "担当者", "プロジェクト", "スケジュール",
    "えーと", "そうですね", "ありがとうございます", "Zoom", "zoom", "ZOOM", "Teams", "API", "api", "Api", "release",
    "Release", "OK", "ＡＰＩ", "ａｐｉ", "Ｚｏｏｍ", "１２３", "İstanbul", "İİİ", "\xE2\x84\xAA" "elvin", "\xE2\x84\xA6" "hm", "STRAẞE", "\xC8\xBA" "bc",
    "abcabcabc", "abc", "ああああああ", "会議会議会議", "aaaaaaaa", "ab", "𠮷野家", "\xFE", "\xFF", "\xFE\xFF", "x\x80y",
};
const std::vector<std::string> kSnippetGaps = {"", "", "", " ", " ", "、", "。", ". ", ".", ": ", ":", ":\n",
                                               ".\t ", "  ", "！", "? "};
const std::vector<std::string> kShortTexts = {"", "a", "ab", "会", "会議", "İ", "\xFE", "a\xFF"};

// The furthest end FTS5's trigram tokenizer gives the text's tokens. It
// adds the folded length to a token's start, so bytes that are not UTF-8
// (three bytes of U+FFFD) near the end put it past the text's end.
int furthest_token_end(db::Connection& conn, const std::string& text) {
  auto stmt = conn.prepare("SELECT fts5(?1)");
  EXPECT_TRUE(stmt);
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  EXPECT_TRUE(stmt->run());
  void* user_data = nullptr;
  fts5_tokenizer tokenizer{};
  EXPECT_EQ(api->xFindTokenizer(api, "trigram", &user_data, &tokenizer), SQLITE_OK);
  Fts5Tokenizer* instance = nullptr;
  EXPECT_EQ(tokenizer.xCreate(user_data, nullptr, 0, &instance), SQLITE_OK);
  int furthest = 0;
  auto each = [](void* context, int, const char*, int, int, int end) {
    int* most = static_cast<int*>(context);
    *most = std::max(*most, end);
    return SQLITE_OK;
  };
  tokenizer.xTokenize(instance, &furthest, 0, text.c_str(), static_cast<int>(text.size()), each);
  tokenizer.xDelete(instance);
  return furthest;
}

std::string generated_text(SnippetRng& rng) {
  const size_t kind = rng.below(12);
  if (kind == 0) return rng.pick(kShortTexts);
  const size_t words = kind <= 3 ? 25 + rng.below(60) : 2 + rng.below(14);
  std::string text;
  for (size_t w = 0; w < words; ++w) text += rng.pick(kSnippetWords) + rng.pick(kSnippetGaps);
  // Now and then a NUL, after which FTS5 sees no tokens.
  if (rng.below(80) == 0) text.insert(rng.below(text.size() + 1), 1, '\0');
  return text;
}

// The text's characters (a byte that continues none stands alone).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

// A run of 3 to 8 characters of text, or nothing when text is shorter or
// the run holds a NUL.
std::optional<std::string> piece_of(SnippetRng& rng, std::string_view text) {
  const std::vector<std::string_view> chars = characters(text);
  if (chars.size() < 3) return std::nullopt;
  const size_t length = std::min(chars.size(), 3 + rng.below(6));
  const size_t from = rng.below(chars.size() - length + 1);
  std::string piece;
  for (size_t i = from; i < from + length; ++i) piece += chars[i];
  if (piece.find('\0') != std::string::npos) return std::nullopt;
  return piece;
}

TEST_F(FtsSnippet, GivesFts5sExcerptForEveryMatchingRowOfGeneratedText) {
  SnippetRng rng{58};
  std::vector<std::string> texts;
  // Several transactions, so the index is in several pieces as a store's is.
  exec(conn_, "INSERT INTO segments_fts(segments_fts, rank) VALUES('automerge', 0)");
  for (int t = 0; t < 6; ++t) {
    exec(conn_, "BEGIN");
    for (int i = 0; i < 500; ++i) {
      std::string text = generated_text(rng);
      // Where the offsets run past the text's end FTS5 copies memory from
      // beyond it (ReadsNothingPastTheTextsEnd): no answer to compare with.
      while (furthest_token_end(conn_, text) > static_cast<int>(text.size())) text += " ok";
      texts.push_back(text);
      add(text);
    }
    exec(conn_, "COMMIT");
  }

  std::vector<std::string> queries = {as_phrase("abc"), as_phrase("aaa"), as_phrase("ああああ"), as_phrase("会議会"),
                                      as_phrase("zoom"), as_phrase("ａｐｉ"), as_phrase("İst"), as_phrase("kel"),
                                      as_phrase("bcabca"), as_phrase(". z"), as_phrase("す。会")};
  while (queries.size() < 140) {
    if (auto piece = piece_of(rng, rng.pick(texts))) queries.push_back(as_phrase(*piece));
  }
  // Two phrases of one row, both required, either, or near each other; and
  // one phrase twice, whose instances then come in pairs at one token.
  for (int made = 0; made < 40;) {
    const std::string& text = rng.pick(texts);
    auto first = piece_of(rng, text);
    auto second = piece_of(rng, text);
    if (!first || !second) continue;
    const char* form[] = {"{} {}", "{} {}", "{} OR {}", "NEAR({} {}, 4)"};
    queries.push_back(fmt::format(fmt::runtime(form[made % 4]), as_phrase(*first), as_phrase(*second)));
    ++made;
  }
  queries.push_back(as_phrase("abc") + " " + as_phrase("abc"));
  queries.push_back(as_phrase("aaa") + " " + as_phrase("aaaa"));

  size_t compared = 0;
  for (int tokens : {1, 5, 24, 32, 64}) {
    for (const std::string& query : queries) compared += expect_as_fts5(query, tokens);
  }
  EXPECT_EQ(mismatches_, 0u) << "of " << compared << " rows compared";
  EXPECT_GT(compared, 20'000u);
  EXPECT_GT(seen_.leading_ellipsis, 1000u);
  EXPECT_GT(seen_.trailing_ellipsis, 1000u);
  EXPECT_GT(seen_.overlapping, 1000u);
  RecordProperty("rows_compared", static_cast<int>(compared));
}

struct SnippetCase {
  const char* name;
  std::string text;
  std::string query;
  int tokens;
  // What both must give, where the case shows a rule worth spelling out.
  std::optional<std::string> expected = std::nullopt;
};

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string kLongText =
    "Hello there. General Kenobi: you are a bold one. 会議の予算を確認します。来週までに見積もりを共有して"
    "ください:  担当者は田中さんです.\tよろしくお願いします";

const SnippetCase kSnippetCases[] = {
    {"InstanceAtTheStart", kAlphabet, "abc", 5, "[abc]defg…"},
    {"InstanceAtTheEnd", kAlphabet, "xyz", 5, "…tuvw[xyz]"},
    {"WindowEndingInsideTheText", "abcdefghij", "abc", 2, "[abc]d…"},
    {"OneTokenWindow", "abcdefghij", "efg", 1, "…[efg]…"},
    {"ExactlyThirtyTwoTokens", std::string("0123456789") + "abcdefghijklmnopqrstuvwx", "klm", 32,
     "0123456789abcdefghij[klm]nopqrstuvwx"},
    {"ThirtyThreeTokens", std::string("0123456789") + "abcdefghijklmnopqrstuvwxy", "klm", 32},
    {"ThirtyThreeTokensInstanceAtTheEnd", std::string("0123456789") + "abcdefghijklmnopqrstuvwxy", "wxy", 32},
    {"OverlappingInstancesAreOneHighlight", "zzzaaaaaaazzzzzzzzzzzzz", "aaa", 5},
    {"OverlappingInstancesWholeText", "zzzaaaaaaazzz", "aaaa", 32, "zzz[aaaaaaa]zzz"},
    // Instances of one token never overlap in tokens, only in bytes.
    {"SingleTokenInstancesOverlapping", "zzzaaaaaaazzz", "aaa", 32, "zzz[aaa]aaaazzz[aaa]aaazzz[aaa]aazzz[aaa]azzz[aaa]zzz"},
    {"AdjacentSingleTokenInstancesCopyTheRestAgain", "abcdefghijklmnop", "\"abc\" OR \"bcd\"", 64,
     "[abc]defghijklmnop[bcd]efghijklmnop"},
    {"OneTokenFromTheStartIsNoWindow", "abcdefghij and then abcxyz to the end", "abc", 1,
     "[abc]defghij and then [abc]…"},
    {"AdjacentInstancesMerge", "abcabcabcabcxxxxxxxxxxxxxxxxxx", "abc", 8},
    {"OnePhraseTwice", "xxxabcabcxxxxxxxxxx", "\"abc\" \"abc\"", 5},
    {"RunStartingBeforeTheWindowIsNotHighlighted", "aaaaaaaaaaaaqqqzzzzzzzzzzzzzzzzzzzz", "\"aaaa\" \"qqq\"", 5,
     "…aaaa[qqq]…"},
    {"TwoPhrases", kLongText, "\"予算を\" \"見積も\"", 5},
    {"TwoPhrasesFarApart", kLongText, "\"ello\" \"よろしく\"", 10},
    {"SentenceAfterAFullStop", kLongText, "ken", 10},
    {"SentenceAfterAColon", kLongText, "bol", 10},
    {"SentenceAfterAColonAndSpaces", kLongText, "担当者", 6},
    {"SentenceAfterATab", kLongText, "よろし", 4},
    {"IdeographicFullStopIsNoSentenceEnd", kLongText, "来週ま", 5},
    // The trigram tokenizer's ends follow the folded text.
    {"FoldingThatShortensBytes", "Die STRAẞE ist lang", "TRAẞE", 5, "…S[TRAẞ]E…"},
    {"FoldingOfTheKelvinSign", "Grad \xE2\x84\xAA" "elvin und mehr", "kel", 3, "… [\xE2\x84\xAA]elv…"},
    {"FoldingOfTheOhmSign", "Ein \xE2\x84\xA6" "hm ist ein Ohm", "ωhm", 3},
    {"FoldingThatLengthensBytes", "Ein \xC8\xBA" "bc und mehr Text", "ⱥbc", 3, "… [\xC8\xBA" "bc ]…"},
    {"FullWidthLetters", "ＡＰＩのｚｏｏｍとＺＯＯＭ会議", "ｚｏｏ", 4},
    {"MarkerBytesInTheText", "abc\xFE" "def\xFFghi and more text here", "def", 4},
    {"InvalidUtf8", "xyz\xC0\xAF" "abc\x80\x80 more \xE3\x81 text", "abc", 4},
    {"NulAfterTheMatch", std::string("abcdef\0ghijkl", 13), "bcd", 64, "a[bcd]ef"},
    {"NulBeforeTheWindowEnd", std::string("abcdefghijklmno\0pqrstuvwxyz", 27), "klm", 4},
    {"FourByteCharacters", "𠮷野家で𠮷田さんと𠮷野家の会議", "𠮷田さ", 3},
    {"ZeroTokens", kLongText, "ken", 0},
    {"NegativeTokens", kLongText, "ken", -1},
    {"HundredTokens", kLongText, "bol", 100},
    {"MostTokens", kLongText, "bol", INT_MAX},
    {"FewestTokens", kLongText, "bol", INT_MIN},
};

class FtsSnippetCases : public FtsSnippet, public ::testing::WithParamInterface<SnippetCase> {};

TEST_P(FtsSnippetCases, GivesFts5sExcerpt) {
  const SnippetCase& c = GetParam();
  const int64_t rowid = add(c.text);
  const std::string query = c.query.starts_with('"') ? c.query : as_phrase(c.query);
  const std::vector<Fts5Row> rows = fts5_rows(query, c.tokens, kReadable, rowid);
  ASSERT_EQ(rows.size(), 1u) << "the case's query does not match its text";
  const Fts5Row& row = rows.front();
  EXPECT_EQ(visible(ours(row, c.tokens, kReadable)), visible(row.snippet)) << listed(row.instances);
  if (c.expected) {
    EXPECT_EQ(visible(row.snippet), visible(*c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FtsSnippetCases, ::testing::ValuesIn(kSnippetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A row without instances is what FTS5 answers for a row it reads without a
// match: the whole text (up to a NUL), or an ellipsis for a negative size.
TEST_F(FtsSnippet, WithoutInstancesGivesWhatFts5GivesForAnUnmatchedRow) {
  const std::string texts[] = {"", "ab", kAlphabet, kLongText, std::string("abc\0def", 7)};
  for (const std::string& text : texts) {
    const int64_t rowid = add(text);
    for (int tokens : {INT_MIN, -1, 0, 1, 5, 32, 64}) {
      auto made = trigram_snippet(conn_, text, {}, {}, "[", "]", "…", tokens);
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(visible(*made), visible(fts5_unmatched(rowid, tokens, kReadable)))
          << visible(text) << ", tokens " << tokens;
    }
  }
  auto whole = trigram_snippet(conn_, kLongText, {}, {}, "[", "]", "…", 32);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, kLongText);
}

// A text whose last token, folded, is longer than what is left of it: FTS5
// goes on reading the memory that follows the text (its answer here was
// "…[abc]\xFE" and then whatever bytes lay there, so it is not asked); the
// excerpt ends with the text.
TEST_F(FtsSnippet, ReadsNothingPastTheTextsEnd) {
  const std::string text = "zzzzzzzzzzzzzzzzzzzzabc\xFE";
  ASSERT_GT(furthest_token_end(conn_, text), static_cast<int>(text.size()));
  const std::vector<PhraseInstance> instances = {{0, 20}};
  const std::vector<int> phrase_tokens = {1};
  auto window = trigram_snippet(conn_, text, instances, phrase_tokens, "[", "]", "…", 2);
  ASSERT_TRUE(window) << window.error().message();
  EXPECT_EQ(visible(*window), visible("…[abc]\xFE"));
  auto whole = trigram_snippet(conn_, text, instances, phrase_tokens, "[", "]", "…", 64);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(visible(*whole), visible("zzzzzzzzzzzzzzzzzzzz[abc]\xFE"));
}

// Markers are C strings to FTS5: each ends at its first NUL.
TEST_F(FtsSnippet, MarkersEndAtTheirFirstNul) {
  const int64_t rowid = add(kAlphabet);
  const Markers cut{std::string("<\0x", 3), std::string(">\0y", 3), std::string(".\0z", 3)};
  const std::vector<Fts5Row> rows = fts5_rows(as_phrase("klm"), 5, cut, rowid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().snippet, ".ij<klm>no.");
  EXPECT_EQ(ours(rows.front(), 5, cut), rows.front().snippet);
}

struct RefusedInstances {
  const char* name;
  std::vector<PhraseInstance> instances;
  std::vector<int> phrase_tokens;
  const char* message;
};

const RefusedInstances kRefused[] = {
    {"UnknownPhrase", {{0, 1}, {2, 3}}, {1, 1}, "phrase instance 1 names phrase 2, but phrase sizes are given for 2"},
    {"NegativePhrase", {{-1, 1}}, {1}, "phrase instance 0 names phrase -1, but phrase sizes are given for 1"},
    {"PhraseWithoutTokens", {{0, 1}}, {0}, "phrase instance 0 is of phrase 0, which has no tokens"},
    {"PastTheLastToken", {{0, 22}}, {3}, "phrase instance 0 at token 22 is not inside the text's 24 tokens"},
    {"NegativeToken", {{0, -1}}, {1}, "phrase instance 0 at token -1 is not inside the text's 24 tokens"},
    {"OutOfOrder", {{0, 5}, {0, 4}}, {1}, "phrase instance 1 at token 4 comes before the one ahead of it, at token 5"},
};

class FtsSnippetRefusals : public FtsSnippet, public ::testing::WithParamInterface<RefusedInstances> {};

TEST_P(FtsSnippetRefusals, RefusesInstancesNoRowCouldHave) {
  const RefusedInstances& c = GetParam();
  auto made = trigram_snippet(conn_, kAlphabet, c.instances, c.phrase_tokens, "[", "]", "…", 5);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, db::DbError::Kind::InvalidArgument);
  EXPECT_EQ(made.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Refused, FtsSnippetRefusals, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quil::search
