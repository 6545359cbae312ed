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
#include "support/xvfb.hpp"
#include "tray/watcher_stand_in.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono_literals;

// The program's windows as the X server sees them, found by their role.
class XWindows {
 public:
  explicit XWindows(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~XWindows() { xcb_disconnect(conn_); }
  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  std::optional<xcb_window_t> with_role(std::string_view role) {
    xcb_atom_t role_atom = atom("WM_WINDOW_ROLE");
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<xcb_window_t> found;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto* prop = xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 0, children[i], role_atom, XCB_ATOM_STRING, 0, 64), nullptr);
      if (prop == nullptr) continue;
      std::string_view value(static_cast<const char*>(xcb_get_property_value(prop)),
                             static_cast<size_t>(xcb_get_property_value_length(prop)));
      if (value == role) found = children[i];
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

  // What a window manager sends when the user clicks the close button.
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
    auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return a;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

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
