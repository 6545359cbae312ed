// A StatusNotifierWatcher of the test's own, as a desktop's tray runs it:
// it owns org.kde.StatusNotifierWatcher on the bus it is given and records
// the item that registers.
#pragma once

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quil::tray {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// org.kde.StatusNotifierWatcher on its own thread and main context: records
// the bus name and object path of every item that registers.
class WatcherStandIn {
 public:
  explicit WatcherStandIn(std::string address) : thread_([this, address] { run(address); }) {}
  ~WatcherStandIn() {
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }
  bool ready() { return ready_.get_future().wait_for(20s) == std::future_status::ready && owned_; }
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  GDBusConnection* connection() const { return connection_; }

 private:
  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&WatcherStandIn::on_call, &WatcherStandIn::on_get, nullptr, {}};
    if (connection_ != nullptr) {
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                   [](GDBusConnection*, const gchar*, gpointer self) {
                                     static_cast<WatcherStandIn*>(self)->owned_ = true;
                                     static_cast<WatcherStandIn*>(self)->ready_.set_value();
                                   },
                                   [](GDBusConnection*, const gchar*, gpointer self) {
                                     static_cast<WatcherStandIn*>(self)->ready_.set_value();
                                   },
                                   this, nullptr);
    } else {
      ready_.set_value();
    }
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<WatcherStandIn*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // An item names its object path (its bus name is the sender) or its bus name.
      std::string what = arg != nullptr ? arg : "";
      std::lock_guard lock(watcher->mutex_);
      watcher->item_ = what.starts_with('/') ? std::pair{std::string(sender), what}
                                             : std::pair{what, std::string("/StatusNotifierItem")};
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self) {
    std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    auto* watcher = static_cast<WatcherStandIn*>(self);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(watcher->mutex_);
    if (watcher->item_) g_variant_builder_add(&items, "s", (watcher->item_->first + watcher->item_->second).c_str());
    return g_variant_builder_end(&items);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::promise<void> ready_;
  bool owned_ = false;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
  std::thread thread_;
};

}  // namespace quil::tray
