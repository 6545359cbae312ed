// The libraries a feature opens where it first needs them are not recorded
// in the program, so loading it never loads them.
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "screen_recorder/frame_scaler.hpp"
#include "screen_recorder/gst_media.hpp"
#include "support/headless_app.hpp"

namespace {

// The shared libraries the program records (readelf's NEEDED entries).
std::string recorded_libraries_of_quil() {
  const std::string command = "readelf -d -W '" + quil::testing::quil_binary().string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {};
  std::string listing;
  std::array<char, 4096> buffer{};
  while (::fgets(buffer.data(), buffer.size(), out) != nullptr) {
    if (std::string_view line = buffer.data(); line.find("(NEEDED)") != std::string_view::npos) listing += line;
  }
  ::pclose(out);
  return listing;
}

TEST(FirstUseLibraries, TheProgramRecordsNoneOfThem) {
  const std::string recorded = recorded_libraries_of_quil();
  ASSERT_NE(recorded.find("[libc.so.6]"), std::string::npos) << "no dynamic section read:\n" << recorded;
  for (const char* library : {"libsndfile.so", "libnotify.so", "libayatana-appindicator3.so", "libecal-2.0.so",
                              "libtesseract.so", "libgtk-3.so", "libwebkit2gtk-4.1.so", "libgstreamer-1.0.so",
                              "libgstbase-1.0.so", "libgstvideo-1.0.so", "libgstapp-1.0.so", "libgstpbutils-1.0.so",
                              "libyuv.so"}) {
    EXPECT_EQ(recorded.find(std::string("[") + library), std::string::npos) << library << " is loaded at start:\n"
                                                                            << recorded;
  }
}

// The media features open their libraries themselves: every entry point
// they call is found, and the libraries are then in this process.
TEST(FirstUseLibraries, TheMediaFeaturesOpenThemWhenFirstUsed) {
  auto gstreamer = quil::screen_recorder::ensure_gstreamer();
  ASSERT_TRUE(gstreamer) << gstreamer.error();
  auto scaling = quil::screen_recorder::frame_scaling_available();
  ASSERT_TRUE(scaling) << scaling.error();
  std::ostringstream maps;
  maps << std::ifstream("/proc/self/maps").rdbuf();
  for (const char* library : {"/libgstreamer-1.0.so", "/libgstbase-1.0.so", "/libgstvideo-1.0.so", "/libgstapp-1.0.so",
                              "/libgstpbutils-1.0.so", "/libyuv.so"}) {
    EXPECT_NE(maps.str().find(library), std::string::npos) << library << " was not opened";
  }
}

}  // namespace
