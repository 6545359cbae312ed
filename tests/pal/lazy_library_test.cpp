#include "pal/lazy_library.hpp"

#include <gtest/gtest.h>
#include <math.h>

#include <string>

namespace {

// Two entries of the maths library (float forms: C++ overloads the double
// ones, and the table needs one type an entry), called through the table as a feature
// calls its library.
#define QUIL_TEST_MATH_CALLS(X) X(cosf) X(hypotf)
QUIL_LAZY_LIBRARY(LazyTestMathCalls, QUIL_TEST_MATH_CALLS, "libm.so.6")

TEST(LazyLibraryTest, APresentLibraryIsCalledThroughItsTable) {
  const auto& calls = LazyTestMathCalls_load();
  ASSERT_TRUE(calls.has_value()) << calls.error();
  EXPECT_FLOAT_EQ(calls->cosf(0.0F), 1.0F);
  EXPECT_FLOAT_EQ(calls->hypotf(3.0F, 4.0F), 5.0F);
  EXPECT_EQ(&LazyTestMathCalls_load(), &calls);  // opened once
}

TEST(LazyLibraryTest, AMissingLibraryOrEntryIsReportedByName) {
  struct Case {
    std::initializer_list<const char*> sonames;
    const char* name;
    std::string expected_start;
  };
  static constexpr const char* kCos[] = {"cos"};
  static constexpr const char* kAbsent[] = {"cos", "quil_no_such_entry"};
  const Case cases[] = {
      {{"libquil-absent.so.0"}, "cos", "cannot load libquil-absent.so.0: "},
      {{"libm.so.6", "libquil-absent.so.0"}, "cos", "cannot load libquil-absent.so.0: "},
      {{"libm.so.6"}, "quil_no_such_entry", "libm.so.6 lacks quil_no_such_entry"},
  };
  for (const Case& c : cases) {
    std::span<const char* const> names = std::string_view(c.name) == "cos" ? std::span<const char* const>(kCos)
                                                                            : std::span<const char* const>(kAbsent);
    auto opened = quil::pal::open_library(c.sonames, names);
    ASSERT_FALSE(opened.has_value()) << c.expected_start;
    EXPECT_TRUE(opened.error().starts_with(c.expected_start)) << opened.error();
  }
}

}  // namespace
