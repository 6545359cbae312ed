#include "util/time.hpp"

#include <gtest/gtest.h>

namespace quil::util {
namespace {

using namespace std::chrono;

SystemTime at(sys_days day, nanoseconds since_midnight) { return SystemTime(day) + since_midnight; }

TEST(Rfc3339, FractionUsesTheFewestOfThreeSixOrNineDigits) {
  constexpr sys_days day = sys_days(year_month_day(year(2025), month(3), std::chrono::day(1)));
  const nanoseconds base = hours(9) + minutes(15) + seconds(42);
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2025-03-01T09:15:42+00:00"},
      {milliseconds(123), "2025-03-01T09:15:42.123+00:00"},
      {microseconds(123456), "2025-03-01T09:15:42.123456+00:00"},
      {microseconds(100), "2025-03-01T09:15:42.000100+00:00"},
      {nanoseconds(123456789), "2025-03-01T09:15:42.123456789+00:00"},
      {nanoseconds(1), "2025-03-01T09:15:42.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(at(day, base + c.extra)), c.text);
  }
  EXPECT_EQ(to_rfc3339_seconds(at(day, base + milliseconds(999))), "2025-03-01T09:15:42+00:00");
}

TEST(Rfc3339, BeforeTheEpochAndAtDayEnds) {
  EXPECT_EQ(to_rfc3339(SystemTime(nanoseconds(-1'000'000'000))), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(to_rfc3339(SystemTime(nanoseconds(0))), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRoundTrips) {
  auto t = parse_rfc3339("2025-03-01T18:15:42.5+09:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(to_rfc3339(*t), "2025-03-01T09:15:42.500+00:00");
  auto z = parse_rfc3339("2025-03-01T09:15:42Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(to_rfc3339(*z), "2025-03-01T09:15:42+00:00");
  auto now = now_rfc3339();
  auto back = parse_rfc3339(now);
  ASSERT_TRUE(back) << now;
  EXPECT_EQ(to_rfc3339(*back), now);
}

TEST(Rfc3339, RejectsMalformedText) {
  for (const char* bad : {"", "2025-03-01", "2025-03-01T09:15:42", "2025-13-01T09:15:42Z", "2025-02-30T00:00:00Z",
                          "2025-03-01T09:15:42.Z", "2025-03-01T09:15:42+0900", "2025-03-01T09:15:42Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace quil::util
