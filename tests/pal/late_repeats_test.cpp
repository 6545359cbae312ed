#include <gtest/gtest.h>

#include "pal/x11_keys.hpp"

namespace quil::pal {
namespace {

// A held key's release-press pair whose press came late is no press; any
// other press after a release is one.
TEST(LateRepeats, OnlyAPressAtItsReleasesTimeIsTheRestOfAPair) {
  struct Case {
    const char* name;
    uint8_t pressed_key;
    uint32_t pressed_at;
    bool late_repeat;
  };
  const Case cases[] = {
      {"the same key at the release's time", 46, 1000, true},
      {"the same key a millisecond later", 46, 1001, false},
      {"another key at the same time", 47, 1000, false},
  };
  for (const Case& c : cases) {
    LateRepeats repeats;
    repeats.released(46, 1000);
    EXPECT_EQ(repeats.is_late_repeat(c.pressed_key, c.pressed_at), c.late_repeat) << c.name;
  }
}

TEST(LateRepeats, APressWithoutAReleaseBeforeItOrAfterTheLateOneIsAPress) {
  LateRepeats repeats;
  EXPECT_FALSE(repeats.is_late_repeat(46, 1000));
  repeats.released(46, 1000);
  EXPECT_TRUE(repeats.is_late_repeat(46, 1000));
  // The pair is over: the user pressing again is a press, whatever its time.
  EXPECT_FALSE(repeats.is_late_repeat(46, 1000));
  // Only a key's latest release counts.
  repeats.released(46, 2000);
  repeats.released(46, 3000);
  EXPECT_FALSE(repeats.is_late_repeat(46, 2000));
}

}  // namespace
}  // namespace quil::pal
