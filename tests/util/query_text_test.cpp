#include "util/query_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quil::util {
namespace {

TEST(QueryTerms, TypedTextBecomesLiteralTermsAndKeptPhrases) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
    std::string match;
  } cases[] = {
      {"予算は承認されましたか?", {"予算は承認されましたか?"}, "\"予算は承認されましたか?\""},
      {"  予算\u3000承認\t", {"予算", "承認"}, "\"予算\" \"承認\""},
      {"\"来期 予算\" 承認", {"来期 予算", "承認"}, "\"来期 予算\" \"承認\""},
      {"\"a\"\"b\"", {"a\"b"}, "\"a\"\"b\""},  // a doubled quote inside a phrase is one quote
      {"\"見積もり", {"\"見積もり"}, "\"\"\"見積もり\""},  // never closed: an ordinary character
      {"\"x\"? y", {"\"x\"?", "y"}, "\"\"\"x\"\"?\" \"y\""},  // the quote does not end a term
      {"予算 \"\"", {"予算", ""}, "\"予算\" \"\""},
      {"NEAR(承認 OR 否決) AND -x * col:y ^z", {"NEAR(承認", "OR", "否決)", "AND", "-x", "*", "col:y", "^z"},
       "\"NEAR(承認\" \"OR\" \"否決)\" \"AND\" \"-x\" \"*\" \"col:y\" \"^z\""},
      {"予算 承認 予算", {"予算", "承認"}, "\"予算\" \"承認\""},
      {" \u3000 ", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_terms(c.query), c.terms);
    EXPECT_EQ(fts_match_all(c.query), c.match);
  }
}

TEST(QueryTerms, OnlyTheFirstDistinctTermsAreUsedHoweverManyAreTyped) {
  std::string query;
  std::vector<std::string> first;
  for (int i = 0; i < 500; ++i) {
    const std::string word = fmt::format("w{}", i);
    query += word + " " + word + " ";
    if (first.size() < kMaxQueryTerms) first.push_back(word);
  }
  EXPECT_EQ(query_terms(query), first);
}

TEST(QueryLength, AThousandCharactersAreServedAndOneMoreIsRefused) {
  EXPECT_TRUE(check_query_length(std::string(1000, 'a')));
  std::string japanese;
  for (int i = 0; i < 1000; ++i) japanese += "予";
  EXPECT_TRUE(check_query_length(japanese));  // characters, not bytes
  EXPECT_EQ(check_query_length(japanese + "a").error(),
            CommandError(ErrorKind::InvalidInput, "Search query too long: 1001 characters, at most 1000 are accepted"));
  EXPECT_EQ(check_query_length(std::string(1'000'000, ' ')).error(),
            CommandError(ErrorKind::InvalidInput, "Search query too long: 1000000 characters, at most 1000 are accepted"));
}

}  // namespace
}  // namespace quil::util
