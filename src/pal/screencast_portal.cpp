// The ScreenCast portal over GDBus. Every request answers at once with a
// Request object and later with that object's Response signal; the signal
// is subscribed before the call (its path is known from the sender's name
// and our token) and awaited on a private main context of the calling
// thread, so no GLib main loop of the application is involved.
#include "pal/screencast_portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

namespace quil::pal {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t kCursorHidden = 1;

using PortalClock = std::chrono::steady_clock;

std::string portal_error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string portal_token() {
  static std::atomic<unsigned> next{0};
  return fmt::format("quil{}_{}", ::getpid(), ++next);
}

int portal_ms_left(PortalClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PortalClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 1, 600'000));
}

// A main context of our own as this thread's default while a cast is set
// up: the Response signals are delivered to it.
struct PortalContext {
  GMainContext* context = g_main_context_new();
  PortalContext() { g_main_context_push_thread_default(context); }
  ~PortalContext() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

struct PortalResponse {
  bool done = false;
  uint32_t code = 2;
  GVariant* results = nullptr;  // a{sv}
};

void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
  auto* response = static_cast<PortalResponse*>(data);
  if (response->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
  response->done = true;
}

gboolean on_portal_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Calls a ScreenCast method whose options carry handle_token = token and
// waits for its Response. The results (a{sv}, owned by the caller) of a
// granted request.
std::expected<GVariant*, std::string> portal_request(GDBusConnection* c, GMainContext* context, const char* method,
                                                     const std::string& token, GVariant* parameters,
                                                     PortalClock::time_point deadline) {
  std::string sender = g_dbus_connection_get_unique_name(c) + 1;  // without the leading ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
  PortalResponse response;
  const guint subscription =
      g_dbus_connection_signal_subscribe(c, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &response, nullptr);
  GError* error = nullptr;
  GVariant* handle = g_dbus_connection_call_sync(c, kPortalName, kPortalPath, kScreenCastInterface, method, parameters,
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                 portal_ms_left(deadline), nullptr, &error);
  if (handle == nullptr) {
    g_dbus_connection_signal_unsubscribe(c, subscription);
    return std::unexpected(fmt::format("{}: {}", method, portal_error_text(error)));
  }
  g_variant_unref(handle);
  bool timed_out = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(portal_ms_left(deadline)));
  g_source_set_callback(timer, on_portal_timeout, &timed_out, nullptr);
  g_source_attach(timer, context);
  while (!response.done && !timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(c, subscription);
  if (!response.done) return std::unexpected(std::string("the screen-casting portal did not answer in time"));
  if (response.code != 0) {
    if (response.results != nullptr) g_variant_unref(response.results);
    return std::unexpected(std::string("screen casting was refused"));
  }
  return response.results;
}

// A uint32 property of the ScreenCast interface; 0 when the portal lacks it.
std::expected<uint32_t, std::string> portal_property(GDBusConnection* c, const char* name, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kScreenCastInterface, name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                                &error);
  if (reply == nullptr) return std::unexpected(portal_error_text(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const uint32_t out = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

GDBusConnection* portal_connect(const std::string& bus_address, std::string& why) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) why = portal_error_text(error);
  return c;
}

}  // namespace

ScreenRoute screen_route(std::string_view session_type, std::string_view wayland_display) {
  if (session_type == "wayland") return ScreenRoute::Portal;
  if (session_type == "x11") return ScreenRoute::X11;
  return wayland_display.empty() ? ScreenRoute::X11 : ScreenRoute::Portal;
}

ScreenRoute current_screen_route() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return screen_route(type != nullptr ? type : "", wayland != nullptr ? wayland : "");
}

struct ScreenCast::State {
  GDBusConnection* connection = nullptr;
  std::string session;  // the session's object path
  int fd = -1;
  uint32_t node = 0;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (connection == nullptr) return;
    if (!session.empty()) {
      GVariant* closed =
          g_dbus_connection_call_sync(connection, kPortalName, session.c_str(), "org.freedesktop.portal.Session",
                                      "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (closed != nullptr) g_variant_unref(closed);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

ScreenCast::ScreenCast(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenCast::~ScreenCast() = default;
int ScreenCast::pipewire_fd() const { return state_->fd; }
uint32_t ScreenCast::node_id() const { return state_->node; }

namespace {

// The portal's session, named in state. The session's own handle token is
// fresh, apart from the request's.
std::expected<void, std::string> create_cast_session(ScreenCast::State& state, GMainContext* context,
                                                     PortalClock::time_point deadline) {
  const std::string token = portal_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(portal_token().c_str()));
  auto created = portal_request(state.connection, context, "CreateSession", token, g_variant_new("(a{sv})", &options),
                                deadline);
  if (!created) return std::unexpected(created.error());
  const gchar* session = nullptr;
  if (g_variant_lookup(*created, "session_handle", "&s", &session) || g_variant_lookup(*created, "session_handle", "&o", &session)) {
    state.session = session;
  }
  g_variant_unref(*created);
  if (state.session.empty()) return std::unexpected(std::string("CreateSession: the portal named no session"));
  return {};
}

// What to cast: one window or monitor, without the pointer where the
// portal can leave it out.
std::expected<void, std::string> select_cast_source(const ScreenCast::State& state, GMainContext* context,
                                                    uint32_t source, bool hide_cursor,
                                                    PortalClock::time_point deadline) {
  const std::string token = portal_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(source));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (hide_cursor) g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
  auto selected = portal_request(state.connection, context, "SelectSources", token,
                                 g_variant_new("(oa{sv})", state.session.c_str(), &options), deadline);
  if (!selected) return std::unexpected(selected.error());
  g_variant_unref(*selected);
  return {};
}

// The user's choice, in the portal's dialog: the node of its first stream.
std::expected<void, std::string> start_cast(ScreenCast::State& state, GMainContext* context,
                                            PortalClock::time_point deadline) {
  const std::string token = portal_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto started = portal_request(state.connection, context, "Start", token,
                                g_variant_new("(osa{sv})", state.session.c_str(), "", &options), deadline);
  if (!started) return std::unexpected(started.error());
  GVariant* streams = g_variant_lookup_value(*started, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  const bool has_stream = streams != nullptr && g_variant_n_children(streams) > 0;
  if (has_stream) {
    GVariant* first = g_variant_get_child_value(streams, 0);
    g_variant_get_child(first, 0, "u", &state.node);
    g_variant_unref(first);
  }
  if (streams != nullptr) g_variant_unref(streams);
  g_variant_unref(*started);
  if (!has_stream) return std::unexpected(std::string("Start: the portal gave no stream"));
  return {};
}

// The PipeWire connection that carries the cast, a descriptor of its own.
std::expected<void, std::string> open_cast_remote(ScreenCast::State& state, PortalClock::time_point deadline) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* remote = g_dbus_connection_call_with_unix_fd_list_sync(
      state.connection, kPortalName, kPortalPath, kScreenCastInterface, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", state.session.c_str(), nullptr), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      portal_ms_left(deadline), nullptr, &fds, nullptr, &error);
  if (remote == nullptr) return std::unexpected("OpenPipeWireRemote: " + portal_error_text(error));
  gint32 index = -1;
  g_variant_get(remote, "(h)", &index);
  g_variant_unref(remote);
  if (fds != nullptr) {
    state.fd = g_unix_fd_list_get(fds, index, &error);  // a copy of its own
    g_object_unref(fds);
  }
  if (state.fd < 0) return std::unexpected("OpenPipeWireRemote: " + portal_error_text(error));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ScreenCast>, std::string> open_screen_cast(const std::string& bus_address,
                                                                         ScreenCastSource wanted,
                                                                         std::chrono::milliseconds wait) {
  const auto deadline = PortalClock::now() + wait;
  PortalContext context;
  auto state = std::make_unique<ScreenCast::State>();
  std::string why;
  state->connection = portal_connect(bus_address, why);
  if (state->connection == nullptr) return std::unexpected("no desktop portal for screen casting: " + why);
  GDBusConnection* c = state->connection;
  auto types = portal_property(c, "AvailableSourceTypes", portal_ms_left(deadline));
  if (!types) return std::unexpected("no desktop portal for screen casting: " + types.error());
  uint32_t source = static_cast<uint32_t>(wanted);
  if ((*types & source) == 0) source = static_cast<uint32_t>(ScreenCastSource::Monitor);
  const auto cursors = portal_property(c, "AvailableCursorModes", portal_ms_left(deadline));
  const bool hide_cursor = cursors && (*cursors & kCursorHidden) != 0;

  if (auto created = create_cast_session(*state, context.context, deadline); !created) {
    return std::unexpected(std::move(created.error()));
  }
  if (auto selected = select_cast_source(*state, context.context, source, hide_cursor, deadline); !selected) {
    return std::unexpected(std::move(selected.error()));
  }
  if (auto started = start_cast(*state, context.context, deadline); !started) {
    return std::unexpected(std::move(started.error()));
  }
  if (auto opened = open_cast_remote(*state, deadline); !opened) return std::unexpected(std::move(opened.error()));
  return std::make_unique<ScreenCast>(std::move(state));
}

bool screen_cast_available(const std::string& bus_address) {
  PortalContext context;
  std::string why;
  GDBusConnection* c = portal_connect(bus_address, why);
  if (c == nullptr) return false;
  auto types = portal_property(c, "AvailableSourceTypes", 1000);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return types && *types != 0;
}

}  // namespace quil::pal
