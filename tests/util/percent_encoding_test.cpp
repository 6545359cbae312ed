#include "util/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quil::util {
namespace {

TEST(PercentEncoding, KeepsOnlyTheBytesItIsTold) {
  const PercentStyle query{};
  const PercentStyle source_query{.space_as_plus = true, .letters = HexCase::Lower};
  const PercentStyle form{.keep = kAsciiAlphanumeric | ByteSet("*-._"), .space_as_plus = true};
  const PercentStyle bus{.keep = kAsciiAlphanumeric | ByteSet("-_/.\\")};
  struct Case {
    const char* label;
    PercentStyle style;
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"empty", query, "", ""},
      {"unreserved stay", query, "A-z_0.9~", "A-z_0.9~"},
      {"reserved go", query, ":/?#[]@!$&'()*+,;=%", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25"},
      {"a query value", query, "en&model_id=x y/?#%", "en%26model_id%3Dx%20y%2F%3F%23%25"},
      {"space", query, " ", "%20"},
      {"Japanese as its UTF-8 bytes", query, "議事録", "%E8%AD%B0%E4%BA%8B%E9%8C%B2"},
      {"controls and the last byte", query, std::string("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
      {"plus for space, lower case", source_query, "A b/あ~", "A+b%2f%e3%81%82~"},
      {"a form value", form, "a b*~'", "a+b*%7E%27"},
      {"kept space stays a space", PercentStyle{.keep = ByteSet(" "), .space_as_plus = true}, " a", " %61"},
      {"a bus address value", bus, "/run/a b,c\\~", "/run/a%20b%2Cc\\%7E"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text, c.style), c.encoded) << c.label;
}

TEST(PercentEncoding, SetsCombineAndSubtract) {
  constexpr ByteSet printable_but_quote = ByteSet::range(0x21, 0x7e) - ByteSet("\"");
  EXPECT_TRUE(printable_but_quote.contains('!'));
  EXPECT_TRUE(printable_but_quote.contains('~'));
  EXPECT_FALSE(printable_but_quote.contains('"'));
  EXPECT_FALSE(printable_but_quote.contains(' '));
  EXPECT_FALSE(printable_but_quote.contains(0x7f));
  EXPECT_FALSE(kUnreserved.contains(0x80));
  EXPECT_TRUE((ByteSet("a") | ByteSet::range(0xfe, 0xff)).contains(0xff));
}

TEST(PercentDecoding, DecodesWellFormedEscapesAndKeepsTheRest) {
  struct Case {
    std::string text;
    bool plus_as_space;
    std::string decoded;
  };
  const Case cases[] = {
      {"", false, ""},
      {"%E8%AD%B0%e4%ba%8b", false, "議事"},
      {"a%2Fb%2f", false, "a/b/"},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%%41", false, "%A"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
      {"%00", false, std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus_as_space), c.decoded) << c.text;
}

TEST(PercentEncoding, DecodingUndoesEveryStyle) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  EXPECT_EQ(percent_decode(percent_encode(all_bytes)), all_bytes);
  EXPECT_EQ(percent_decode(percent_encode(all_bytes, {.space_as_plus = true, .letters = HexCase::Lower}), true),
            all_bytes);
}

}  // namespace
}  // namespace quil::util
