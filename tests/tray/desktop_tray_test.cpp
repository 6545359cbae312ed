// The desktop program on a virtual display with a tray on its session bus:
// closing the main window leaves the program running with its tray item,
// and the tray's "Quil を開く" shows the window again.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <csignal>
#include <thread>

#include "pal/private_bus.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "support/x_windows.hpp"
#include "support/xvfb.hpp"
#include "tray/watcher_stand_in.hpp"

namespace quil::tray {
namespace {

using testing::XWindows;

using namespace std::chrono_literals;

template <class Done>
bool desktop_wait_for(Done done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The id of the menu entry with this label in the item's exported menu.
std::optional<int32_t> menu_entry_id(GDBusConnection* conn, const std::string& service, const std::string& menu,
                                     std::string_view label) {
  GVariant* layout = g_dbus_connection_call_sync(conn, service.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                                 "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (layout == nullptr) return std::nullopt;
  GVariant* root = nullptr;
  guint32 revision = 0;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  std::optional<int32_t> found;
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    int32_t id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return found;
}

TEST(DesktopTray, ClosingTheMainWindowKeepsTheProgramInTheTrayAndOpenShowsItAgain) {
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
  std::filesystem::create_directories(dir.path() / "home");

  auto app = quil::testing::HeadlessApp::start(
      quil, {"--http-bridge"},
      {"HOME=" + (dir.path() / "home").string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
       "XDG_CONFIG_HOME=" + (dir.path() / "config").string(), "DISPLAY=" + display.display(),
       "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "NO_AT_BRIDGE=1"});
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->wait_for_url(60s)) << (*app)->output();
  ASSERT_TRUE(desktop_wait_for([&] { return watcher.item().has_value(); })) << (*app)->output();
  auto [service, path] = *watcher.item();
  // The watcher knows the item a moment before the program hears back that a
  // tray shows it; until then closing the window rightly quits.
  auto url = *(*app)->wait_for_url(1s);
  ASSERT_TRUE(desktop_wait_for([&] {
    auto shown = quil::testing::invoke_bridge(url, "get_tray_status", nlohmann::json::object());
    return shown && (*shown)["value"] == nlohmann::json{{"shown", true}};
  })) << (*app)->output();

  XWindows x(display.display());
  ASSERT_TRUE(x.ok());
  std::optional<xcb_window_t> main;
  ASSERT_TRUE(desktop_wait_for([&] { return (main = x.with_role("main")) && x.viewable(*main); }));

  x.ask_to_close(*main);
  ASSERT_TRUE(desktop_wait_for([&] { return !x.viewable(*main); })) << "the main window stayed open";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::kill((*app)->pid(), 0), 0) << "closing the window ended the program";
  auto status = quil::testing::invoke_bridge(url, "get_tray_status", nlohmann::json::object());
  ASSERT_TRUE(status) << status.error() << (*app)->output();
  EXPECT_EQ((*status)["value"], (nlohmann::json{{"shown", true}}));

  GVariant* menu_path = g_dbus_connection_call_sync(
      watcher.connection(), service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  ASSERT_NE(menu_path, nullptr) << "the tray item is gone";
  GVariant* boxed = nullptr;
  g_variant_get(menu_path, "(v)", &boxed);
  std::string menu = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu_path);
  auto open = menu_entry_id(watcher.connection(), service, menu, "Quil を開く");
  ASSERT_TRUE(open);
  GVariant* clicked = g_dbus_connection_call_sync(
      watcher.connection(), service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", *open, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
      nullptr, nullptr);
  if (clicked != nullptr) g_variant_unref(clicked);
  EXPECT_TRUE(desktop_wait_for([&] { return x.viewable(*main); })) << "open did not show the window";

  int exit = (*app)->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << (*app)->output();
}

}  // namespace
}  // namespace quil::tray
