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
#include "support/xvfb.hpp"
#include "tray/watcher_stand_in.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono_literals;

// The main window as the X server sees it (found by its role), and the
// close request a window manager sends for it.
class SecondStartScreen {
 public:
  explicit SecondStartScreen(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {}
  ~SecondStartScreen() { xcb_disconnect(conn_); }
  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  std::optional<xcb_window_t> main_window() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    xcb_atom_t role = atom("WM_WINDOW_ROLE");
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<xcb_window_t> found;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto* prop = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, children[i], role, XCB_ATOM_STRING, 0, 64),
                                          nullptr);
      if (prop == nullptr) continue;
      std::string_view value(static_cast<const char*>(xcb_get_property_value(prop)),
                             static_cast<size_t>(xcb_get_property_value_length(prop)));
      if (value == "main") found = children[i];
      free(prop);
    }
    free(tree);
    return found;
  }

  bool viewable(xcb_window_t w) {
    auto* attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
    bool on = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attrs);
    return on;
  }

  void ask_to_close(xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(conn_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return a;
  }

  xcb_connection_t* conn_;
};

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
  SecondStartScreen x(display.display());
  ASSERT_TRUE(x.ok());
  std::optional<xcb_window_t> main;
  ASSERT_TRUE(second_start_wait_for([&] { return (main = x.main_window()) && x.viewable(*main); }));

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
