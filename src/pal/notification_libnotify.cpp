// LinuxNotification::send over libnotify. Only this file sees libnotify's
// (and glib's) headers.
#include <libnotify/notify.h>

#include <future>
#include <memory>
#include <mutex>

#include "pal/lazy_library.hpp"
#include "pal/platform.hpp"
#include "pal/session_bus.hpp"
#include "util/utf8.hpp"

namespace quil::pal {
namespace {

// libnotify (and the GDK pixbuf libraries beneath it) is opened by the first
// notification.
#define QUIL_NOTIFY_CALLS(X) X(notify_get_server_caps) X(notify_init) X(notify_is_initted) X(notify_notification_add_action) X(notify_notification_new) X(notify_notification_show)
QUIL_LAZY_LIBRARY(NotifyCalls, QUIL_NOTIFY_CALLS, "libnotify.so.4")
#define notify_get_server_caps (NotifyCalls_load()->notify_get_server_caps)
#define notify_init (NotifyCalls_load()->notify_init)
#define notify_is_initted (NotifyCalls_load()->notify_is_initted)
#define notify_notification_add_action (NotifyCalls_load()->notify_notification_add_action)
#define notify_notification_new (NotifyCalls_load()->notify_notification_new)
#define notify_notification_show (NotifyCalls_load()->notify_notification_show)

// libnotify keeps process-wide state and is not documented as thread-safe.
std::mutex& notify_mutex() {
  static std::mutex mutex;
  return mutex;
}

PalError failed(std::string_view reason) { return PalError::platform(fmt::format("notify failed: {}", reason)); }

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// libnotify talks over the process's shared session-bus connection, which
// GIO would otherwise let end the whole process when the bus goes away.
PalResult<void> prepare_bus() {
  if (!session_bus_address()) return std::unexpected(failed("no session bus"));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(failed(take_message(error)));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);  // the shared connection stays cached by GIO
  return {};
}

// Whether the notification service reads the body as markup, so that "<",
// ">" and "&" in a body must be escaped to be shown as they are.
bool body_is_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

PalResult<void> show_notification(std::string_view title, std::string_view body,
                                  std::shared_ptr<NotificationAction> action);

}  // namespace

PalResult<void> LinuxNotification::send(std::string_view title, std::string_view body) {
  return send_with_action(title, body, {});
}

PalResult<void> LinuxNotification::send_with_action(std::string_view title, std::string_view body,
                                                    NotificationAction action) {
  std::shared_ptr<NotificationAction> shared;
  if (action.on_click) shared = std::make_shared<NotificationAction>(std::move(action));
  if (!main_thread_ || main_thread_->is_current()) return show_notification(title, body, shared);
  auto promise = std::make_shared<std::promise<PalResult<void>>>();
  auto answer = promise->get_future();
  // Only the posted work holds the promise: work that is dropped breaks it.
  main_thread_->post([promise = std::move(promise), title = std::string(title), body = std::string(body),
                      shared = std::move(shared)] { promise->set_value(show_notification(title, body, shared)); });
  if (answer.wait_for(kNotifyMainWait) != std::future_status::ready) {
    return std::unexpected(failed("the main loop did not answer"));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(failed("the main loop has ended"));
  }
}

namespace {

void on_notification_action(NotifyNotification*, char*, gpointer data) {
  auto* action = static_cast<std::shared_ptr<NotificationAction>*>(data);
  if (*action && (*action)->on_click) (*action)->on_click();
}

void free_notification_action(gpointer data) { delete static_cast<std::shared_ptr<NotificationAction>*>(data); }

// A notification with an action lives until the service closes it, so the
// click can still reach it; this drops the reference show kept.
void on_notification_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

PalResult<void> show_notification(std::string_view title, std::string_view body,
                                  std::shared_ptr<NotificationAction> action) {
  std::lock_guard lock(notify_mutex());
  if (const auto& lib = NotifyCalls_load(); !lib) return std::unexpected(failed(lib.error()));
  if (auto bus = prepare_bus(); !bus) return bus;
  if (!notify_is_initted() && !notify_init("Quil")) return std::unexpected(failed("libnotify did not initialise"));

  // D-Bus carries UTF-8 only; a stray byte would abort the call.
  std::string summary = util::utf8_sanitize(title);
  std::string text = util::utf8_sanitize(body);
  if (body_is_markup()) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    text = escaped;
    g_free(escaped);
  }
  NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  if (action) {
    const std::string label = util::utf8_sanitize(action->label);
    notify_notification_add_action(notification, "default", label.c_str(), &on_notification_action,
                                   new std::shared_ptr<NotificationAction>(action), &free_notification_action);
  }
  GError* error = nullptr;
  gboolean shown = notify_notification_show(notification, &error);
  if (shown && action) {
    g_signal_connect(notification, "closed", G_CALLBACK(&on_notification_closed), nullptr);
    return {};
  }
  g_object_unref(notification);
  if (!shown) return std::unexpected(failed(take_message(error)));
  return {};
}

}  // namespace
}  // namespace quil::pal
