#include "util/white_space.hpp"

#include <gtest/gtest.h>

namespace quil::util {
namespace {

using Words = std::vector<std::string_view>;

TEST(WhiteSpace, SplitsAtEveryUnicodeBlankAndNothingElse) {
  // ASCII blanks, no-break space, en quad, line separator, narrow no-break,
  // medium mathematical and ideographic spaces all separate words.
  EXPECT_EQ(split_white_space(" a\tb\r\nc\xC2\xA0" "d\xE2\x80\x80" "e\xE2\x80\xA8" "f\xE2\x80\xAF"
                              "g\xE2\x81\x9F" "h\xE3\x80\x80" "定例 "),
            (Words{"a", "b", "c", "d", "e", "f", "g", "h", "定例"}));
  // Zero-width space (U+200B) and other characters that merely look blank do not.
  EXPECT_EQ(split_white_space("a\xE2\x80\x8B" "b"), (Words{"a\xE2\x80\x8B" "b"}));
  // Kanji whose bytes resemble blanks stay whole (U+3000 vs U+3001 "、").
  EXPECT_EQ(split_white_space("定例、会議"), (Words{"定例、会議"}));
  EXPECT_TRUE(split_white_space("").empty());
  EXPECT_TRUE(split_white_space(" \xE3\x80\x80 ").empty());
}

TEST(WhiteSpace, TrimsOnlyTheEnds) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a@b.com \t"), "a@b.com");
  EXPECT_EQ(trim_white_space(" a  b "), "a  b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("x"), "x");
}

TEST(WhiteSpace, SplitsCommaListsOnlyAtTheAsciiComma) {
  EXPECT_EQ(split_commas(" a@x.jp,\xE3\x80\x80" "b@y.jp , ,c "), (Words{"a@x.jp", "b@y.jp", "c"}));
  // The Japanese comma and the full-width comma are part of a name.
  EXPECT_EQ(split_commas("佐藤、鈴木，田中,山田"), (Words{"佐藤、鈴木，田中", "山田"}));
  EXPECT_TRUE(split_commas("").empty());
  EXPECT_TRUE(split_commas(",, ,").empty());
}

}  // namespace
}  // namespace quil::util
