// The polish's screen context: a screenshot of a private X server, taken in
// memory and handed on as Base64 JPEG text.
#include "type_mode/screen_context.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"
#include "util/base64.hpp"

namespace quil::type_mode {
namespace {

// The width and height in a JPEG's frame header, if it is a whole JPEG.
std::optional<std::pair<int, int>> jpeg_size(const std::vector<uint8_t>& j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8 || j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9) {
    return std::nullopt;
  }
  for (size_t i = 2; i + 9 < j.size();) {
    if (j[i] != 0xFF) return std::nullopt;
    const uint8_t marker = j[i + 1];
    const size_t length = (j[i + 2] << 8) | j[i + 3];
    if (marker >= 0xC0 && marker <= 0xC3) return std::pair{(j[i + 7] << 8) | j[i + 8], (j[i + 5] << 8) | j[i + 6]};
    i += 2 + length;
  }
  return std::nullopt;
}

TEST(ScreenContext, TheScreenArrivesAsBase64JpegWithoutAFile) {
  if (!quil::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is needed";
  quil::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  quil::testing::ScopedEnv env;
  env.set("DISPLAY", x.display());
  const std::filesystem::path old_place = "/tmp/quil_screen_context.jpg";
  std::filesystem::remove(old_place);

  auto shot = [&] {
    quil::testing::LogCapture logs("quil::type_mode");
    auto text = capture_screen_base64();
    EXPECT_TRUE(text) << (text ? "" : text.error());
    EXPECT_TRUE(logs.has("info screen context: raw image data zeroed and dropped, base64 ready for LLM"));
    return text.value_or("");
  };
  const std::string empty_screen = shot();
  auto image = util::base64_decode(empty_screen);
  ASSERT_TRUE(image) << "standard padded Base64";
  EXPECT_EQ(jpeg_size(*image), (std::pair{1024, 768})) << "the whole screen";
  EXPECT_FALSE(std::filesystem::exists(old_place));

  // A window with a test picture appears: the next screenshot shows it.
  auto window = quil::testing::spawn_program("/usr/bin/gst-launch-1.0",
                                             {"-q", "videotestsrc", "pattern=smpte", "!", "ximagesink",
                                              "display=" + x.display()},
                                             {"DISPLAY=" + x.display()}, {});
  ASSERT_TRUE(window) << window.error();
  EXPECT_TRUE(quil::testing::eventually([&] { return shot() != empty_screen; }, std::chrono::seconds(5)))
      << "what is on the screen now";
  ::kill(*window, SIGTERM);
  ::waitpid(*window, nullptr, 0);
}

TEST(ScreenContext, WithoutADisplayTheErrorSaysSo) {
  quil::testing::ScopedEnv env;
  env.unset("DISPLAY");
  auto text = capture_screen_base64();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("screencapture failed: ")) << text.error();
}

}  // namespace
}  // namespace quil::type_mode
