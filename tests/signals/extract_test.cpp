// The text rules every page reader shares: the query encoders, the entity
// decoder, the Unicode meaning of \s and \d, and the markup clean-up.
#include <gtest/gtest.h>

#include "signals/extract.hpp"

namespace quil::signals {
namespace {

struct EncodeCase {
  const char* text;
  const char* query;  // urlencode
  const char* form;   // form_urlencode
};

TEST(SignalQueryEncoders, EncodeEachByteAsTheirRuleSays) {
  const EncodeCase cases[] = {
      {"", "", ""},
      {"a b", "a+b", "a+b"},
      {"a+b", "a%2bb", "a%2Bb"},
      {"a&b=c", "a%26b%3dc", "a%26b%3Dc"},
      {"A-Z_0.9~", "A-Z_0.9~", "A-Z_0.9%7E"},
      {"x*y", "x%2ay", "x*y"},
      {"/", "%2f", "%2F"},
      {"あ", "%e3%81%82", "%E3%81%82"},
      {"\xE3\x80\x80", "%e3%80%80", "%E3%80%80"},  // the ideographic space is no ASCII space
      {"site:tiktok.com 葬送", "site%3atiktok.com+%e8%91%ac%e9%80%81", "site%3Atiktok.com+%E8%91%AC%E9%80%81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlencode(c.text), c.query) << c.text;
    EXPECT_EQ(form_urlencode(c.text), c.form) << c.text;
  }
}

TEST(SignalPercentDecode, DecodesEscapesAndLeavesTheRest) {
  EXPECT_EQ(percent_decode("https%3A%2F%2Fexample.com%2Fa%3Fb%3D1"), "https://example.com/a?b=1");
  EXPECT_EQ(percent_decode("%E8%91%AC%e9%80%81"), "葬送");
  EXPECT_EQ(percent_decode("a+b%zz%4"), "a+b%zz%4");
  EXPECT_EQ(percent_decode("%ff%41"), "\xEF\xBF\xBD" "A");  // a byte that starts no character
}

TEST(SignalHtmlUnescape, DecodesTheFiveEntitiesThenDecimalReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&quot;hi&quot; &#39;x&#39;", "\"hi\" 'x'"},
      {"&lt;b&gt;", "<b>"},
      {"&amp;lt;", "<"},       // decoded twice over
      {"&amp;#39;", "'"},
      {"&#12354;", "あ"},
      {"&#32;", " "},
      {"&#12345678901;", "\xEF\xBF\xBD"},  // beyond 32 bits
      {"&#55296;", "\xEF\xBF\xBD"},        // a surrogate
      {"&#1114112;", "\xEF\xBF\xBD"},      // above U+10FFFF
      {"&#x3042; &nbsp;", "&#x3042; &nbsp;"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(html_unescape(text), want) << text;
}

TEST(SignalPatterns, BackslashSAndDMeanUnicodeWhiteSpaceAndDigits) {
  const Pattern blank(R"(a\s+b)");
  EXPECT_TRUE(blank.compiled());
  EXPECT_TRUE(blank.find("a\xE3\x80\x80" "b"));  // U+3000
  EXPECT_TRUE(blank.find("a\xC2\xA0\tb"));       // U+00A0 and a tab
  EXPECT_FALSE(blank.find("a_b"));
  const Pattern in_class(R"([\s,]+)");
  EXPECT_EQ(in_class.replace_all("a,\xE2\x80\x83 b", "|"), "a|b");  // U+2003 inside brackets
  const Pattern digits(R"(x(\d+))");
  auto m = digits.find("x\xD9\xA3" "4");  // ARABIC-INDIC DIGIT THREE, then 4
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "\xD9\xA3" "4");
  EXPECT_FALSE(parse_i64(m->group(1)));  // only ASCII digits make a number
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(parse_i64("9223372036854775808"));
  EXPECT_FALSE(parse_u32("4294967296"));
  EXPECT_EQ(unicode_classes(R"(\\s[\]\d])"), R"(\\s[\]\p{Nd}])");  // an escaped backslash is no \s
}

TEST(SignalPatterns, MatchesWalkLeftToRightWithoutOverlapAndLazily) {
  const Pattern item(R"((?s)<i>(.*?)</i>)");
  auto items = item.all("<i>a</i>\n<i>b\nc</i><i>d</i>", 2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].group(1), "a");
  EXPECT_EQ(items[1].group(1), "b\nc");
  EXPECT_FALSE(Pattern("(unclosed").compiled());
  EXPECT_FALSE(Pattern("(unclosed").find("(unclosed"));
}

TEST(SignalText, TagsBecomeSpacesAndCutsKeepWholeCharacters) {
  EXPECT_EQ(strip_tags("<p>Big <b>news</b></p>\n  today"), "Big news today");
  EXPECT_EQ(strip_tags("<p>See <a href=\"/x\">this</a> now</p>"), "See this now");
  EXPECT_EQ(cut_chars("あいうえお", 3), "あいう");
  EXPECT_EQ(trimmed("\xE3\x80\x80 x \n"), "x");
}

}  // namespace
}  // namespace quil::signals
