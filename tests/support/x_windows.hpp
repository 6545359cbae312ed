// The desktop program's windows as the X server sees them, for tests on a
// virtual display: found by their role, whether they show, and the close
// request a window manager sends.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quil::testing {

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
    xcb_atom_t a = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return a;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

}  // namespace quil::testing
