// Filming on Wayland: which way the screen is read, and the desktop portal's
// ScreenCast request flow against a small stand-in portal on a private
// D-Bus bus (the real portal needs a Wayland compositor and PipeWire,
// which a test machine does not run).
#include "pal/screencast_portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pal/private_bus.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::screen_recorder {
namespace {

using namespace std::chrono_literals;

TEST(ScreenRoute, AWaylandSessionIsFilmedThroughThePortal) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    pal::ScreenRoute route;
  };
  for (const Case& c : {Case{"wayland", "", pal::ScreenRoute::Portal}, Case{"wayland", "wayland-0", pal::ScreenRoute::Portal},
                        Case{"x11", "wayland-0", pal::ScreenRoute::X11}, Case{"", "wayland-0", pal::ScreenRoute::Portal},
                        Case{"", "", pal::ScreenRoute::X11}, Case{"tty", "", pal::ScreenRoute::X11}}) {
    SCOPED_TRACE(std::string(c.session_type) + "/" + c.wayland_display);
    EXPECT_EQ(pal::screen_route(c.session_type, c.wayland_display), c.route);
  }
}

constexpr const char* kFakePortalXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

constexpr const char* kSessionPath = "/org/freedesktop/portal/desktop/session/fake/s1";
constexpr uint32_t kNode = 42;

// The portal's side: answers each request with its Response signal the way
// xdg-desktop-portal does, and remembers what it was asked.
class FakeScreenCastPortal {
 public:
  struct Settings {
    uint32_t source_types = 3;      // monitor | window
    uint32_t start_response = 0;    // 0 granted, 1 cancelled by the user
    bool answer_start = true;       // false: the dialog never closes
  };

  FakeScreenCastPortal(std::string address, Settings settings) : address_(std::move(address)), settings_(settings) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run(); });
    for (int i = 0; i < 1500 && !ready_.load(); ++i) std::this_thread::sleep_for(20ms);  // up to 30 s on a busy machine
  }
  ~FakeScreenCastPortal() {
    // The loop quits from its own context: a quit asked before it runs
    // would be lost (running it starts it afresh) and the join would wait
    // for ever, as for a stand-in not yet ready when its test ended.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ready() const { return ready_.load(); }
  uint32_t asked_types() const { return asked_types_.load(); }
  uint32_t asked_cursor() const { return asked_cursor_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  void run() {
    GMainContext* context = context_;
    g_main_context_push_thread_default(context);
    // A busy machine may keep the private bus from answering for a while:
    // the connection is tried again, and the name asked for with time to spare.
    GDBusConnection* c = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    while (c == nullptr && std::chrono::steady_clock::now() < deadline) {
      c = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (c == nullptr) std::this_thread::sleep_for(100ms);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFakePortalXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
    if (c != nullptr && node != nullptr) {
      g_dbus_connection_register_object(c, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_connection_register_object(c, kSessionPath, node->interfaces[1], &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
      if (owned != nullptr) g_variant_unref(owned);
      ready_ = owned != nullptr;
      g_main_loop_run(loop_);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (c != nullptr) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(context);
  }

  // Replies with the request's path, then sends its Response.
  void respond(GDBusMethodInvocation* invocation, GVariant* options, uint32_t code, GVariant* results) {
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string sender = g_dbus_method_invocation_get_sender(invocation) + 1;
    for (char& ch : sender) ch = ch == '.' ? '_' : ch;
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    GDBusConnection* c = g_dbus_method_invocation_get_connection(invocation);
    const std::string to = g_dbus_method_invocation_get_sender(invocation);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (results == nullptr) return;  // never answered
    g_dbus_connection_emit_signal(c, to.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static GVariant* empty_results() { return g_variant_new("a{sv}", nullptr); }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeScreenCastPortal*>(data);
    const std::string name = method;
    if (name == "Close") {
      self->closed_ = true;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "CreateSession") {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(kSessionPath));
      self->respond(invocation, options, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (name == "SelectSources") {
      GVariant* options = g_variant_get_child_value(parameters, 1);
      uint32_t types = 0, cursor = 0;
      g_variant_lookup(options, "types", "u", &types);
      g_variant_lookup(options, "cursor_mode", "u", &cursor);
      self->asked_types_ = types;
      self->asked_cursor_ = cursor;
      self->respond(invocation, options, 0, empty_results());
      g_variant_unref(options);
    } else if (name == "Start") {
      GVariant* options = g_variant_get_child_value(parameters, 2);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      g_variant_builder_add(&streams, "(u@a{sv})", kNode, empty_results());
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
      GVariant* answer = g_variant_builder_end(&results);
      if (!self->settings_.answer_start) {
        g_variant_unref(g_variant_ref_sink(answer));
        answer = nullptr;
      }
      self->respond(invocation, options, self->settings_.start_response, answer);
      g_variant_unref(options);
    } else if (name == "OpenPipeWireRemote") {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[0], 1);  // takes pair[0]
      ::close(pair[1]);
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
      g_object_unref(fds);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer data) {
    auto* self = static_cast<FakeScreenCastPortal*>(data);
    const std::string name = property;
    if (name == "AvailableSourceTypes") return g_variant_new_uint32(self->settings_.source_types);
    if (name == "AvailableCursorModes") return g_variant_new_uint32(3);  // hidden | embedded
    return g_variant_new_uint32(4);
  }

  std::string address_;
  Settings settings_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<uint32_t> asked_types_{0};
  std::atomic<uint32_t> asked_cursor_{0};
  std::atomic<bool> closed_{false};
};

class ScreenCastPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(pal::PrivateBus::kDaemon)) GTEST_SKIP() << "no dbus-daemon";
    bus_.emplace(dir_.path(), true);
    ASSERT_TRUE(bus_->ready());
  }
  std::unique_ptr<FakeScreenCastPortal> portal(FakeScreenCastPortal::Settings settings = {}) {
    auto fake = std::make_unique<FakeScreenCastPortal>(bus_->address(), settings);
    EXPECT_TRUE(fake->ready());
    return fake;
  }

  quil::testing::TempDir dir_;
  std::optional<pal::PrivateBus> bus_;
};

TEST_F(ScreenCastPortal, AGrantedCastGivesThePipeWireConnectionAndNodeAndIsClosedAfter) {
  auto fake = portal();
  EXPECT_TRUE(pal::screen_cast_available(bus_->address()));
  auto cast = pal::open_screen_cast(bus_->address(), pal::ScreenCastSource::Window, 5s);
  ASSERT_TRUE(cast.has_value()) << cast.error();
  EXPECT_EQ((*cast)->node_id(), kNode);
  struct stat st{};
  ASSERT_EQ(::fstat((*cast)->pipewire_fd(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(fake->asked_types(), 2u) << "one window";
  EXPECT_EQ(fake->asked_cursor(), 1u) << "without the pointer";
  EXPECT_FALSE(fake->closed());
  cast->reset();
  for (int i = 0; i < 100 && !fake->closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fake->closed()) << "the session ends with the cast";
}

TEST_F(ScreenCastPortal, AWindowIsAskedForOnlyWhereThePortalOffersWindows) {
  auto fake = portal({.source_types = 1});
  auto cast = pal::open_screen_cast(bus_->address(), pal::ScreenCastSource::Window, 5s);
  ASSERT_TRUE(cast.has_value()) << cast.error();
  EXPECT_EQ(fake->asked_types(), 1u) << "a monitor instead";
}

TEST_F(ScreenCastPortal, ARefusalOrASilentPortalOrNoPortalIsAClearError) {
  {
    auto fake = portal({.start_response = 1});
    auto cast = pal::open_screen_cast(bus_->address(), pal::ScreenCastSource::Monitor, 5s);
    ASSERT_FALSE(cast.has_value());
    EXPECT_EQ(cast.error(), "screen casting was refused");
  }
  {
    auto fake = portal({.answer_start = false});
    const auto before = std::chrono::steady_clock::now();
    auto cast = pal::open_screen_cast(bus_->address(), pal::ScreenCastSource::Monitor, 1s);
    ASSERT_FALSE(cast.has_value());
    EXPECT_EQ(cast.error(), "the screen-casting portal did not answer in time");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  }
  auto none = pal::open_screen_cast(bus_->address(), pal::ScreenCastSource::Monitor, 5s);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("no desktop portal for screen casting: ")) << none.error();
  EXPECT_FALSE(pal::screen_cast_available(bus_->address()));
}

// The stand-in's PipeWire connection carries no stream: pipewiresrc alone
// would hold the start for 30 s of its own before failing.
TEST_F(ScreenCastPortal, AConnectionWithoutAStreamFailsTheStartWithinItsLimit) {
  auto fake = portal();
  quil::testing::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "wayland");
  env.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  const std::filesystem::path out = dir_.path() / "video";
  {
    ScreenRecorder recorder;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(recorder.start_recording({.meeting_id = "m1", .output_dir = out, .app_class = "zoom"}));
    const auto took = std::chrono::steady_clock::now() - before;
    if (recorder.last_error().value_or("").starts_with("a GStreamer element is missing")) {
      GTEST_SKIP() << *recorder.last_error();
    }
    EXPECT_LT(took, 12s) << "the start keeps its 10-s limit";
    EXPECT_EQ(recorder.last_error().value_or(""), "Timed out waiting for screen capture setup");
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_FALSE(recorder.start_recording({.meeting_id = "m2", .output_dir = out, .app_class = "zoom"}))
        << "no second recording while the first one's set-up winds down";
  }
  // The abandoned set-up has been torn down: nothing half-written is left.
  EXPECT_FALSE(std::filesystem::exists(out / "m1.video-only.mp4"));
  EXPECT_FALSE(std::filesystem::exists(out / "m2.video-only.mp4"));
}

}  // namespace
}  // namespace quil::screen_recorder
