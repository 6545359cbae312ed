// list_desktop_content over XCB; a window that vanishes between two requests
// only loses the answers of those requests.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

#include "pal/capture_windows.hpp"
#include "util/utf8.hpp"

namespace quil::pal {
namespace {

struct CaptureReplyFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using CaptureReply = std::unique_ptr<T, CaptureReplyFree>;

struct CaptureConnection {
  xcb_connection_t* c = nullptr;
  ~CaptureConnection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

xcb_atom_t capture_atom(xcb_connection_t* c, std::string_view name) {
  CaptureReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<std::string> capture_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  CaptureReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

std::optional<std::string> capture_class(const std::optional<std::string>& wm_class) {
  if (!wm_class) return std::nullopt;
  const size_t instance_end = wm_class->find('\0');  // "instance\0class\0"
  if (instance_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*wm_class).substr(instance_end + 1);
  return util::utf8_sanitize(rest.substr(0, rest.find('\0')));
}

std::vector<xcb_window_t> capture_client_list(xcb_connection_t* c, xcb_window_t root) {
  std::vector<xcb_window_t> ids;
  if (auto list = capture_property(c, root, capture_atom(c, "_NET_CLIENT_LIST"))) {
    ids.resize(list->size() / 4);
    std::memcpy(ids.data(), list->data(), ids.size() * 4);
    return ids;
  }
  // No window manager: the root's children are the top-level windows.
  CaptureReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return ids;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
  return ids;
}

// RandR's active monitors (1.5); empty when the server has none to tell.
std::vector<DesktopScreen> capture_monitors(xcb_connection_t* c, xcb_window_t root, uint32_t& primary) {
  std::vector<DesktopScreen> out;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return out;
  CaptureReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) return out;
  CaptureReply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!monitors) return out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width == 0 || m->height == 0) continue;
    out.push_back({.id = m->name, .x = m->x, .y = m->y, .width = m->width, .height = m->height});
    if (m->primary) primary = m->name;
  }
  if (!out.empty() && std::ranges::none_of(out, [&](const DesktopScreen& s) { return s.id == primary; })) {
    primary = out.front().id;
  }
  return out;
}

}  // namespace

std::optional<DesktopContent> list_desktop_content() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  int screen_number = 0;
  CaptureConnection conn{xcb_connect(nullptr, &screen_number)};
  xcb_connection_t* c = conn.c;
  if (xcb_connection_has_error(c)) return std::nullopt;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return std::nullopt;
  const xcb_screen_t* screen = roots.data;
  DesktopContent content;
  content.root_width = screen->width_in_pixels;
  content.root_height = screen->height_in_pixels;
  content.screens = capture_monitors(c, screen->root, content.primary);
  if (content.screens.empty()) {
    content.primary = 0;
    content.screens.push_back({.id = 0, .x = 0, .y = 0, .width = screen->width_in_pixels,
                               .height = screen->height_in_pixels});
  }
  const xcb_atom_t net_name = capture_atom(c, "_NET_WM_NAME");
  for (xcb_window_t id : capture_client_list(c, screen->root)) {
    DesktopWindow window{.xid = id};
    CaptureReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    if (!attributes) continue;  // gone
    window.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    window.wm_class = capture_class(capture_property(c, id, XCB_ATOM_WM_CLASS));
    auto title = capture_property(c, id, net_name);
    if (!title) title = capture_property(c, id, XCB_ATOM_WM_NAME);
    if (title) window.title = util::utf8_sanitize(*title);
    CaptureReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    CaptureReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, screen->root, 0, 0), nullptr));
    if (geometry && origin) {
      window.x = origin->dst_x;
      window.y = origin->dst_y;
      window.width = geometry->width;
      window.height = geometry->height;
    }
    content.windows.push_back(std::move(window));
  }
  return content;
}

}  // namespace quil::pal
