#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "type_mode/front_app_record.hpp"

namespace quil::type_mode {
namespace {

TEST(DetectFrontmostApp, RecordsTheTrimmedNameOfTheApplicationInFront) {
  quil::testing::LogCapture logs("quil::type_mode");
  FrontAppRecord record;
  pal::FakeActiveWindow window("Finder\n");
  detect_frontmost_app(record, window);
  EXPECT_EQ(record.get(), "Finder");
  EXPECT_TRUE(logs.has("info frontmost app: Finder"));
  window.set_name("");
  detect_frontmost_app(record, window);
  EXPECT_EQ(record.get(), "") << "nothing in front is recorded as such";
}

}  // namespace
}  // namespace quil::type_mode
