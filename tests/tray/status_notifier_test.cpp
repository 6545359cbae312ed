// The tray icon on a real session bus: a StatusNotifierWatcher of our own on
// a private D-Bus sees the item register, reads its menu the way a desktop
// tray does (com.canonical.dbusmenu) and clicks an entry.
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <thread>

#include "pal/private_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "tray/menu_model.hpp"
#include "tray/status_notifier.hpp"
#include "tray/watcher_stand_in.hpp"

namespace quil::tray {
namespace {

using namespace std::chrono_literals;

// Runs the default main context (the icon's) until done or 20 s have passed.
template <class Done>
bool iterate_until(Done done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A call made from another thread while the icon's context keeps running.
GVariant* call_while_iterating(GDBusConnection* conn, const std::string& service, const std::string& path,
                               const char* iface, const char* method, GVariant* params) {
  auto reply = std::async(std::launch::async, [&] {
    return g_dbus_connection_call_sync(conn, service.c_str(), path.c_str(), iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  });
  iterate_until([&] { return reply.wait_for(0s) == std::future_status::ready; });
  return reply.get();
}

// Every label of a dbusmenu layout, depth first, with its item id.
void collect_labels(GVariant* layout, std::vector<std::pair<int32_t, std::string>>& out) {
  int32_t id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
    GVariant* inner = g_variant_get_variant(child);
    collect_labels(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

TEST(StatusNotifierItem, RegistersWithTheWatcherAndItsMenuHoldsTodaysMeetings) {
  if (!quil::testing::Xvfb::installed() || !std::filesystem::exists(pal::PrivateBus::kDaemon)) {
    GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  }
  quil::testing::TempDir dir;
  quil::testing::Xvfb display;
  ASSERT_FALSE(display.display().empty());
  pal::PrivateBus bus(dir.path(), true);
  ASSERT_TRUE(bus.ready());
  quil::testing::ScopedEnv env;
  env.set("DISPLAY", display.display());
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env.set("NO_AT_BRIDGE", "1");
  gdk_set_allowed_backends("x11");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WatcherStandIn watcher(bus.address());
  ASSERT_TRUE(watcher.ready());

  std::vector<std::string> chosen;
  auto view = make_status_notifier_view(dir.path() / "icons", {.on_entry = [&](const std::string& id) { chosen.push_back(id); }});
  ASSERT_NE(view, nullptr);
  const Instant now = *util::parse_rfc3339("2026-03-04T01:00:00Z");
  const std::vector<CalendarEvent> events = {
      {.id = "w1", .title = "週次定例", .start = "2026-03-04T02:00:00Z", .end = "2026-03-04T03:30:00Z",
       .attendees = {{.email = "a@example.com"}}, .conference_url = "https://meet.google.com/abc-defg-hij"}};
  view->set_menu(build_tray_menu({.now = now, .zone = [](std::chrono::sys_seconds) { return std::chrono::hours{9}; },
                                  .calendar_connected = true, .events = events, .version = "1.0.57"}));

  ASSERT_TRUE(iterate_until([&] { return watcher.item().has_value() && view->shown(); }))
      << "the item never registered with the watcher";
  auto [service, path] = *watcher.item();

  GVariant* menu_path = call_while_iterating(watcher.connection(), service, path, "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu_path, nullptr);
  GVariant* boxed = nullptr;
  g_variant_get(menu_path, "(v)", &boxed);
  std::string menu_object = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu_path);

  GVariant* layout = call_while_iterating(watcher.connection(), service, menu_object, "com.canonical.dbusmenu",
                                          "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  std::vector<std::pair<int32_t, std::string>> labels;
  collect_labels(root, labels);
  g_variant_unref(root);
  g_variant_unref(layout);

  std::vector<std::string> texts;
  for (const auto& [id, label] : labels) texts.push_back(label);
  for (const char* expected : {"新しい会議", "今日", "11:00–12:30 ・週次定例", "Quil で開く", "Google Meet に参加",
                               "Quil を開く", "バージョン 1.0.57", "終了"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }

  // A click from the desktop's tray reaches the entry's handler.
  auto open = std::find_if(labels.begin(), labels.end(), [](const auto& l) { return l.second == "Quil を開く"; });
  ASSERT_NE(open, labels.end());
  GVariant* clicked = call_while_iterating(watcher.connection(), service, menu_object, "com.canonical.dbusmenu", "Event",
                                           g_variant_new("(isvu)", open->first, "clicked", g_variant_new_int32(0), 0u));
  if (clicked != nullptr) g_variant_unref(clicked);
  EXPECT_TRUE(iterate_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"open-app"}));
}

}  // namespace
}  // namespace quil::tray
