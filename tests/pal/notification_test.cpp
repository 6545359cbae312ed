// LinuxNotification against a notification service of our own on a private
// session bus: what the user sees must be exactly the title and body given.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "pal/platform.hpp"
#include "private_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::pal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// org.freedesktop.Notifications on its own thread and main context; keeps
// the summary and body of every notification.
class NotificationService {
 public:
  explicit NotificationService(std::string address) : thread_([this, address] { run(address); }) {}
  ~NotificationService() {
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }

  // True once the service owns its name on the bus.
  bool ready() { return ready_.get_future().wait_for(20s) == std::future_status::ready && owned_; }
  void set_markup(bool markup) { markup_ = markup; }
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The actions (key, label, key, label, ...) of every notification.
  std::vector<std::vector<std::string>> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  // Says that the user chose the action key of notification id, as the
  // desktop's notification service does.
  void invoke_action(uint32_t id, std::string key) {
    struct Invocation {
      NotificationService* self;
      uint32_t id;
      std::string key;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* call = static_cast<Invocation*>(data);
          g_dbus_connection_emit_signal(call->self->conn_, nullptr, "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        g_variant_new("(us)", call->id, call->key.c_str()), nullptr);
          return G_SOURCE_REMOVE;
        },
        new Invocation{this, id, std::move(key)}, [](gpointer data) { delete static_cast<Invocation*>(data); });
  }

 private:
  void run(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GDBusConnection* conn = conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationService::on_call, nullptr, nullptr, {}};
    if (conn != nullptr) {
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_bus_own_name_on_connection(
          conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationService*>(self)->acquired(true); },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationService*>(self)->acquired(false); },
          this, nullptr);
    } else {
      acquired(false);
    }
    g_main_loop_run(loop_);
    if (conn != nullptr) g_object_unref(conn);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  void acquired(bool owned) {
    if (signalled_.exchange(true)) return;
    owned_ = owned;
    ready_.set_value();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    std::string_view name = method;
    if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", self->markup_ ? "body-markup" : "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      const gchar** actions = nullptr;
      g_variant_get_child(params, 5, "^a&s", &actions);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.emplace_back(summary, body);
        std::vector<std::string> keys;
        for (const gchar** a = actions; a != nullptr && *a != nullptr; ++a) keys.emplace_back(*a);
        self->actions_.push_back(std::move(keys));
      }
      g_free(actions);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "quil tests", "1.0", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::atomic<bool> markup_{false};
  std::atomic<bool> signalled_{false};
  bool owned_ = false;
  std::promise<void> ready_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::vector<std::vector<std::string>> actions_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;  // last: starts once everything above exists
};

// A private bus with the notification service on it, as this process's
// session bus; skips the test when that cannot be had.
#define START_NOTIFICATION_SERVICE(service)                                                           \
  if (!std::filesystem::exists(PrivateBus::kDaemon)) GTEST_SKIP() << "dbus-daemon is not installed"; \
  quil::testing::TempDir dir;                                                                         \
  PrivateBus bus(dir.path(), /*answers=*/true);                                                       \
  ASSERT_TRUE(bus.ready());                                                                           \
  quil::testing::ScopedEnv env;                                                                       \
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());                                                 \
  /* The process keeps one session-bus connection; one left closed by an */                         \
  /* earlier test in this process cannot reach the new bus. */                                        \
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {               \
    bool closed = g_dbus_connection_is_closed(shared);                                                \
    g_object_unref(shared);                                                                           \
    if (closed) GTEST_SKIP() << "this process's session bus is gone; run the test on its own";        \
  }                                                                                                   \
  NotificationService service(bus.address());                                                         \
  ASSERT_TRUE(service.ready())

TEST(NotificationTest, TitleAndBodyArriveAsGiven) {
  START_NOTIFICATION_SERVICE(service);

  const std::string title = "会議 \"定例\"\nQuil";
  const std::string body = "録音を開始しました\n<b>A & B</b> \"quoted\"";
  service.set_markup(false);
  ASSERT_TRUE(LinuxNotification().send(title, body));
  service.set_markup(true);
  ASSERT_TRUE(LinuxNotification().send(title, body));

  auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], std::pair(title, body));
  // A service that reads markup gets the body escaped, so it shows the same text.
  EXPECT_EQ(received[1], std::pair(title, std::string("録音を開始しました\n&lt;b&gt;A &amp; B&lt;/b&gt; &quot;quoted&quot;")));
}

// A notification with an action offers it to the service, and the user's
// click on it runs the action, delivered through the main context libnotify
// runs on (here the default one, which the test turns).
TEST(NotificationTest, ClickingANotificationRunsItsAction) {
  START_NOTIFICATION_SERVICE(service);
  std::atomic<int> clicked{0};
  ASSERT_TRUE(LinuxNotification().send_with_action("自動録音を開始しました", "「定例」の録音を自動で開始しました。",
                                                   {"開く", [&] { ++clicked; }}));
  ASSERT_EQ(service.actions().size(), 1u);
  EXPECT_EQ(service.actions()[0], (std::vector<std::string>{"default", "開く"}));

  service.invoke_action(1, "default");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clicked.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(clicked.load(), 1);
  // A plain notification offers no action.
  ASSERT_TRUE(LinuxNotification().send("ノート完成", "「定例」のAIノートが完成しました"));
  EXPECT_EQ(service.actions().back(), std::vector<std::string>{});
}

// A window shell's main thread: runs what is posted to it, in order, on a
// thread of its own, and says which thread showed each notification.
class FakeMainLoop {
 public:
  FakeMainLoop() : thread_([this] { run(); }) {}
  ~FakeMainLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  MainThread main_thread() {
    return {.is_current = [this] { return std::this_thread::get_id() == thread_.get_id(); },
            .post = [this](std::function<void()> f) {
              std::lock_guard lock(mutex_);
              ++posted_;
              queue_.push_back(std::move(f));
              wake_.notify_all();
            }};
  }
  int posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.erase(queue_.begin());
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> queue_;
  int posted_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// Shown from a worker, the notification goes through the main thread, where
// the bus signals of libnotify are delivered; from the main thread itself it
// is shown at once.
TEST(NotificationTest, AWorkersNotificationIsShownOnTheMainThread) {
  START_NOTIFICATION_SERVICE(service);
  FakeMainLoop loop;
  LinuxNotification sender(loop.main_thread());

  ASSERT_TRUE(sender.send("ノート", "worker"));
  EXPECT_EQ(loop.posted(), 1);

  std::promise<bool> from_main;
  loop.main_thread().post([&] { from_main.set_value(sender.send("ノート", "main").has_value()); });
  EXPECT_TRUE(from_main.get_future().get());
  EXPECT_EQ(loop.posted(), 2);  // only the test's own post

  EXPECT_EQ(service.received(), (std::vector<std::pair<std::string, std::string>>{{"ノート", "worker"}, {"ノート", "main"}}));
}

// A main thread that has ended drops what is posted to it: the send fails
// instead of waiting for ever or claiming the notification was shown.
TEST(NotificationTest, AMainThreadThatDropsTheWorkFailsTheSend) {
  LinuxNotification sender(MainThread{.is_current = [] { return false; }, .post = [](std::function<void()>) {}});
  auto sent = sender.send("ノート", "dropped");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "notify failed: the main loop has ended");
}

}  // namespace
}  // namespace quil::pal
