// The child-process helper the program tests share (tests/support).
#include <gtest/gtest.h>

#include "support/headless_app.hpp"

namespace quil::testing {
namespace {

TEST(HeadlessAppHelper, OutputIsCompleteOnceTheChildIsReaped) {
  // The output is read by a thread apart from the one that reaps the child;
  // many short-lived children give a late reader its chances.
  for (int run = 0; run < 50; ++run) {
    auto app = HeadlessApp::start("/bin/echo", {"done"}, {});
    ASSERT_TRUE(app) << app.error();
    ASSERT_EQ((*app)->wait(), 0);
    ASSERT_EQ((*app)->output(), "done\n") << "run " << run;
  }
}

}  // namespace
}  // namespace quil::testing
