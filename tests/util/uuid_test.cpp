#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quil::util {
namespace {

TEST(Uuid, IsLowerCaseVersion4WithTheRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomAlphanumeric, DrawsEveryLetterAndDigitAndNeverRepeatsAText) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    std::string text = random_alphanumeric(12);
    ASSERT_EQ(text.size(), 12u);
    ASSERT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
    used.insert(text.begin(), text.end());
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(used.size(), alphabet.size());
  EXPECT_EQ(random_alphanumeric(0), "");
  EXPECT_EQ(random_alphanumeric(100).size(), 100u);
}

}  // namespace
}  // namespace quil::util
