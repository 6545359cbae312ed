#include "util/utf8.hpp"
#include "util/white_space.hpp"

#include <gtest/gtest.h>

namespace quil::util {
namespace {

TEST(Utf8, ValidityCatchesEveryMalformedKind) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"会議の議事録", true},
      {"\xF0\x9F\x8E\x8C", true},       // 4-byte emoji
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong 3-byte
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE4\xBC", false},              // cut short
      {"\x80", false},                  // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, CountsAndTruncatesByCodePoint) {
  EXPECT_EQ(utf8_length("会議abc"), 5u);
  EXPECT_EQ(utf8_truncate("会議abc", 2), "会議");
  EXPECT_EQ(utf8_truncate("会議abc", 3), "会議a");
  EXPECT_EQ(utf8_truncate("会議", 10), "会議");
  EXPECT_EQ(utf8_truncate("会議", 0), "");
  // Invalid bytes count one each and are never merged with what follows.
  EXPECT_EQ(utf8_length("\xE4\xBC" "a"), 3u);
}

TEST(Utf8, TrimWhiteSpaceTakesUnicodeSpacesFromBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\r\n会議\n ", "会議"},
      {"\xE3\x80\x80全角\xE3\x80\x80", "全角"},                // ideographic space U+3000
      {"\xC2\xA0nbsp\xC2\x85", "nbsp"},                          // U+00A0, U+0085
      {"\xE2\x80\x83" "em\xE2\x80\xAF\xE2\x81\x9F", "em"},    // U+2003, U+202F, U+205F
      {"a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},                  // inner spaces stay
      {"\xE3\x80\x81、", "\xE3\x80\x81、"},                     // ideographic comma is no space
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                          // zero-width space is no White_Space
      {" \xE3\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Utf8, SanitizeReplacesOnlyTheBadBytes) {
  EXPECT_EQ(utf8_sanitize("議\xFF事"), "議\xEF\xBF\xBD事");
  EXPECT_EQ(utf8_sanitize("会議"), "会議");
}

TEST(Utf8, AsciiHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("DONE Ａ"), "done Ａ");
  EXPECT_EQ(trim_ascii("  \t high \n"), "high");
  EXPECT_EQ(trim_ascii("   "), "");
}

}  // namespace
}  // namespace quil::util
