// A second start of the desktop program while a copy runs hidden in the tray,
// on a virtual display with a private session bus: the running copy shows
// its main window again, and the second start ends with 0 without opening a
// store.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "pal/private_bus.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "support/x_windows.hpp"
#include "support/xvfb.hpp"
#include "tray/watcher_stand_in.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono_literals;

template <class Done>
bool second_start_wait_for(Done done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> second_start_environment(const std::filesystem::path& home, const std::string& display,
                                                  const std::string& bus) {
  return {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(), "DISPLAY=" + display,
          "DBUS_SESSION_BUS_ADDRESS=" + bus, "NO_AT_BRIDGE=1"};
}

TEST(SecondDesktopStart, ShowsTheRunningCopysHiddenWindowAndEndsWithZero) {
  auto quil = quil::testing::quil_binary();
  if (!std::filesystem::exists(quil) || !quil::testing::Xvfb::installed() ||
      !std::filesystem::exists(pal::PrivateBus::kDaemon)) {
    GTEST_SKIP() << "needs the quil program, Xvfb and dbus-daemon";
  }
  quil::testing::TempDir dir;
  quil::testing::Xvfb display;
  ASSERT_FALSE(display.display().empty());
  pal::PrivateBus bus(dir.path(), true);
  ASSERT_TRUE(bus.ready());
  WatcherStandIn watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  const auto first_home = dir.path() / "first";
  std::filesystem::create_directories(first_home / "home");

  auto first = quil::testing::HeadlessApp::start(
      quil, {"--http-bridge"}, second_start_environment(first_home, display.display(), bus.address()));
  ASSERT_TRUE(first) << first.error();
  auto url = (*first)->wait_for_url(60s);
  ASSERT_TRUE(url) << (*first)->output();
  // Closing the window hides it only once a tray shows the icon.
  ASSERT_TRUE(second_start_wait_for([&] {
    auto shown = quil::testing::invoke_bridge(*url, "get_tray_status", nlohmann::json::object());
    return shown && (*shown)["value"] == nlohmann::json{{"shown", true}};
  })) << (*first)->output();
  testing::XWindows x(display.display());
  ASSERT_TRUE(x.ok());
  std::optional<xcb_window_t> main;
  ASSERT_TRUE(second_start_wait_for([&] { return (main = x.with_role("main")) && x.viewable(*main); }));

  struct Case {
    const char* what;
    std::filesystem::path home;
  };
  const std::vector<Case> cases = {
      {"a second start on the same data folder", first_home},
      {"a second start on another data folder in the same session", dir.path() / "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    x.ask_to_close(*main);
    ASSERT_TRUE(second_start_wait_for([&] { return !x.viewable(*main); })) << "the main window stayed open";

    std::filesystem::create_directories(c.home / "home");
    // With the bridge asked for: a second start that ran on a store would announce it.
    auto second = quil::testing::HeadlessApp::start(
        quil, {"--http-bridge"}, second_start_environment(c.home, display.display(), bus.address()));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE((*second)->wait_for_url(60s)) << "the second start runs a copy of its own:\n" << (*second)->output();
    int status = (*second)->stop(SIGKILL);  // reaps it when it has ended
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << (*second)->output();
    EXPECT_TRUE(second_start_wait_for([&] { return x.viewable(*main); })) << "the running copy's window stayed hidden";
    EXPECT_EQ(::kill((*first)->pid(), 0), 0) << "the running copy ended";
    EXPECT_FALSE(std::filesystem::exists(c.home / "data/com.quil.desktop/quil.db") && c.home != first_home)
        << "the second start opened a store of its own";
  }

  auto answer = quil::testing::invoke_bridge(*url, "get_meetings", nlohmann::json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["ok"], true);
  int exit = (*first)->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << (*first)->output();
}

}  // namespace
}  // namespace quil::tray
