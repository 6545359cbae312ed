#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quil::util {
namespace {

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url_safe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
      {std::string("\xff", 1), "/w==", "_w"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(base64_encode(c.bytes, Base64Alphabet::UrlSafe), c.url_safe) << c.standard;
    auto back = base64_decode_text(c.standard);
    ASSERT_TRUE(back.has_value()) << c.standard << ": " << back.error();
    EXPECT_EQ(*back, c.bytes) << c.standard;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(base64_decode_text(base64_encode(all)), all);
  EXPECT_EQ(base64_decode("AQD+/w=="), (std::vector<uint8_t>{1, 0, 0xFE, 0xFF}));
}

TEST(Base64, RefusesEveryNonCanonicalSpellingWithItsReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"Zg=", "Invalid input length."},
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zg===", "Invalid input length."},
      {"A===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"!AAA", "Invalid symbol 33, offset 0."},
      {"Zm9v Zg==", "Invalid input length."},
      {"Zm9\nZg==", "Invalid symbol 10, offset 3."},
      {"-_-_", "Invalid symbol 45, offset 0."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const Case& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quil::util
