#include "util/byte_pack.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quil::util {
namespace {

TEST(BytePack, ValuesTextsAndArraysReadBackInOrder) {
  BytePacker out;
  out.value(uint32_t{7});
  out.text("会議");
  out.optional_text(std::nullopt);
  out.optional_text("x");
  out.array(std::vector<int64_t>{1, -2, 3});
  out.text("");
  const std::string bytes = out.take();
  ByteReader in(bytes);
  EXPECT_EQ(in.value<uint32_t>(), 7u);
  EXPECT_EQ(in.text(), "会議");
  EXPECT_EQ(in.optional_text(), std::nullopt);
  EXPECT_EQ(in.optional_text(), "x");
  EXPECT_EQ(in.array<int64_t>(), (std::vector<int64_t>{1, -2, 3}));
  EXPECT_EQ(in.text(), "");
  EXPECT_TRUE(in.done());
}

TEST(BytePack, ReadingPastTheEndFailsForGood) {
  BytePacker out;
  out.text("abc");
  const std::string whole = out.take();
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string huge_length(sizeof(uint64_t), '\0');
  const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
  std::memcpy(huge_length.data(), &huge, sizeof huge);
  for (const Case& c : {Case{"cut in the text", whole.substr(0, whole.size() - 1)},
                        Case{"cut in the length", whole.substr(0, 3)}, Case{"nothing", ""},
                        Case{"a length past the end", huge_length + "abc"}}) {
    ByteReader in(c.bytes);
    EXPECT_EQ(in.text(), "") << c.name;
    EXPECT_FALSE(in.ok()) << c.name;
    EXPECT_EQ(in.value<uint32_t>(), 0u) << c.name << ": a failed reader reads nothing more";
    EXPECT_FALSE(in.done()) << c.name;
  }
  ByteReader arrays(huge_length);
  EXPECT_TRUE(arrays.array<int64_t>().empty());
  EXPECT_FALSE(arrays.ok());
  ByteReader left_over(whole + "z");
  EXPECT_EQ(left_over.text(), "abc");
  EXPECT_TRUE(left_over.ok());
  EXPECT_FALSE(left_over.done());
}

}  // namespace
}  // namespace quil::util
