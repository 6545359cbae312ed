#include "util/text_case.hpp"

#include <gtest/gtest.h>

namespace quil::util {
namespace {

TEST(IsCaseless, OnlyTextWithoutLetterCaseNarrowsByBytes) {
  struct Case {
    std::string_view text;
    bool caseless;
  } cases[] = {
      {"", true},
      {"佐藤 花子", true},
      {"カタカナ、ひらがな。", true},
      {"2025-03 #1", true},
      {"佐藤a", false},            // an ASCII letter has another case
      {"Ａ社", false},             // so has a full-width letter
      {"ärger", false},
      {"\xE4\xBD", false},         // malformed
      {"\xEF\xBF\xBD", false},     // U+FFFD stands for malformed bytes when lower-casing
  };
  for (const Case& c : cases) EXPECT_EQ(is_caseless(c.text), c.caseless) << c.text;
}

}  // namespace
}  // namespace quil::util
