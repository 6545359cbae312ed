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
#include "pal/xcb_display.hpp"
#include "util/utf8.hpp"

namespace quil::pal {
namespace {

// The shared display with what finding and raising an application's
// window needs.
class Connection {
 public:
  // Null without a display or when it cannot be reached.
  static std::unique_ptr<Connection> open() {
    auto display = xcb::Display::open();
    if (!display) return nullptr;
    return std::unique_ptr<Connection>(new Connection(std::move(display)));
  }

  xcb_window_t root() const { return display_->root(); }
  xcb_atom_t atom(std::string_view name, bool create = false) { return display_->atom(name, create); }
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t property) {
    return display_->property(window, property, 4096);
  }
  std::vector<uint32_t> words(xcb_window_t window, xcb_atom_t property) { return display_->words(window, property); }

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
    xcb_connection_t* c = display_->connection();
    xcb_send_event(c, 0, display_->root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // A round trip: the server has handled the message when this returns.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

 private:
  explicit Connection(std::unique_ptr<xcb::Display> display) : display_(std::move(display)) {}

  static std::string process_name(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return util::utf8_sanitize(util::trim_ascii(name));
  }

  std::unique_ptr<xcb::Display> display_;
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
