// The active window on X11, through XCB: unlike Xlib, XCB reports
// protocol errors per request, so a window that disappears between two
// requests costs us nothing and no process-wide error handler (GTK owns
// Xlib's) is touched.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "pal/active_window.hpp"
#include "util/utf8.hpp"

namespace quil::pal {
namespace {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class Connection {
 public:
  // Null without a display or when it cannot be reached.
  static std::unique_ptr<Connection> open() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return nullptr;
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) {
      xcb_disconnect(c);
      return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(c, roots.data->root));
  }
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_window_t root() const { return root_; }

  // XCB_ATOM_NONE when the server has never heard of the name, unless it is
  // to be created.
  xcb_atom_t atom(std::string_view name, bool create = false) {
    auto cookie = xcb_intern_atom(c_, create ? 0 : 1, static_cast<uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's bytes; nullopt when the window or the property is missing.
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t property, uint32_t max_words = 4096) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, max_words);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, cookie, &error));
    std::free(error);
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, static_cast<size_t>(xcb_get_property_value_length(reply.get())));
  }

  // A list of 32-bit values (windows, cardinals) of a property.
  std::vector<uint32_t> words(xcb_window_t window, xcb_atom_t property) {
    std::vector<uint32_t> out;
    auto bytes = this->property(window, property);
    if (!bytes) return out;
    out.resize(bytes->size() / 4);
    std::memcpy(out.data(), bytes->data(), out.size() * 4);
    return out;
  }

  // The application a client window belongs to: WM_CLASS's class name,
  // else the process name of _NET_WM_PID; empty when neither is known.
  std::string app_name(xcb_window_t window) {
    if (auto wm_class = property(window, XCB_ATOM_WM_CLASS)) {
      // "instance\0class\0"
      auto instance_end = wm_class->find('\0');
      if (instance_end != std::string::npos) {
        std::string_view rest = std::string_view(*wm_class).substr(instance_end + 1);
        std::string_view cls = rest.substr(0, rest.find('\0'));
        if (!cls.empty()) return util::utf8_sanitize(cls);
      }
    }
    auto pid = words(window, atom("_NET_WM_PID"));
    if (!pid.empty() && pid[0] != 0) return process_name(pid[0]);
    return {};
  }

  void send_to_root(const xcb_client_message_event_t& event) {
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // A round trip: the server has handled the message when this returns.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  Connection(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}

  static std::string process_name(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return util::utf8_sanitize(util::trim_ascii(name));
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
};

class X11ActiveWindow final : public ActiveWindow {
 public:
  std::string name() override {
    auto conn = Connection::open();
    if (!conn) return {};
    auto active = conn->words(conn->root(), conn->atom("_NET_ACTIVE_WINDOW"));
    if (active.empty() || active[0] == XCB_WINDOW_NONE) return {};
    return conn->app_name(active[0]);
  }

  void activate(std::string_view name) override {
    if (name.empty()) return;
    auto conn = Connection::open();
    if (!conn) return;
    xcb_atom_t net_active = conn->atom("_NET_ACTIVE_WINDOW", /*create=*/true);
    if (net_active == XCB_ATOM_NONE) return;
    // Bottom to top; the topmost window of the application is the one the
    // user saw last.
    auto clients = conn->words(conn->root(), conn->atom("_NET_CLIENT_LIST_STACKING"));
    if (clients.empty()) clients = conn->words(conn->root(), conn->atom("_NET_CLIENT_LIST"));
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      if (conn->app_name(*it) != name) continue;
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = *it;
      event.type = net_active;
      event.data.data32[0] = 2;  // on the user's behalf, as a pager or task bar asks
      event.data.data32[1] = XCB_CURRENT_TIME;
      conn->send_to_root(event);
      return;
    }
  }
};

}  // namespace

std::shared_ptr<ActiveWindow> make_x11_active_window() { return std::make_shared<X11ActiveWindow>(); }

}  // namespace quil::pal
