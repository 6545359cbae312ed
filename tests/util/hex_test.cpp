#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quil::util {
namespace {

TEST(Hex, WritesTwoDigitsForEveryByte) {
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x01\x0f\x10\xab\xff", 6)), "00010f10abff");
  EXPECT_EQ(hex_encode(std::string("\x0f\xab", 2), HexCase::Upper), "0FAB");
  const std::array<uint8_t, 3> digest = {0xde, 0xad, 0x07};
  EXPECT_EQ(hex_encode(std::span<const uint8_t>(digest)), "dead07");
  EXPECT_EQ(hex_digit(0x1c), 'c');
  EXPECT_EQ(hex_digit(0x1c, HexCase::Upper), 'C');
}

TEST(Hex, ReadsADigitOfEitherCase) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                        {'\0', -1}, {'\xff', -1}};
  for (auto [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << static_cast<int>(c);
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_digit_value(hex_digit(v)), static_cast<int>(v));
    EXPECT_EQ(hex_digit_value(hex_digit(v, HexCase::Upper)), static_cast<int>(v));
  }
}

}  // namespace
}  // namespace quil::util
