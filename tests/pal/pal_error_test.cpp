#include <gtest/gtest.h>

#include "pal/error.hpp"

namespace quil::pal {
namespace {

TEST(PalErrorTest, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    PalError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {PalError::not_supported(), "Not supported on this platform", "NotSupported"},
      {PalError::permission_denied("microphone"), "Permission denied: microphone", R"(PermissionDenied("microphone"))"},
      {PalError::device_not_found("USB Mic"), "Device not found: USB Mic", R"(DeviceNotFound("USB Mic"))"},
      {PalError::already_active(), "Already active", "AlreadyActive"},
      {PalError::not_active(), "Not active", "NotActive"},
      {PalError::not_implemented(), "Not yet implemented", "NotImplemented"},
      {PalError::platform("not yet wired"), "Platform error: not yet wired", R"(Platform("not yet wired"))"},
      {PalError::platform("line\nbreak \"quoted\""), "Platform error: line\nbreak \"quoted\"",
       R"(Platform("line\nbreak \"quoted\""))"},
      {PalError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "IO error: No such file or directory",
       R"(Io("No such file or directory"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(PalErrorTest, CarriedValuesStayReadable) {
  auto error = PalError::platform("keychain lock error: x");
  EXPECT_EQ(error.kind(), PalError::Kind::Platform);
  EXPECT_EQ(error.text(), "keychain lock error: x");
  EXPECT_EQ(PalError::io(std::make_error_code(std::errc::permission_denied)).io_error(),
            std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(PalError::not_active(), PalError::not_active());
  EXPECT_NE(PalError::platform("a"), PalError::platform("b"));
}

}  // namespace
}  // namespace quil::pal
