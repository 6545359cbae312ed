// What the screen recorder can film on this desktop: the top-level windows
// with their class, title, whether they are shown and where, and the
// screens. Over X11 (also Xwayland); a session without X11 lists nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quil::pal {

struct DesktopWindow {
  uint32_t xid = 0;
  std::optional<std::string> wm_class;  // WM_CLASS's class name; none when unset
  bool viewable = false;                // mapped, and every ancestor too
  std::optional<std::string> title;     // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0, width = 0, height = 0;  // in root-window coordinates
};

struct DesktopScreen {
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

struct DesktopContent {
  std::vector<DesktopWindow> windows;  // the window manager's client list, else the root's children
  // The monitors of the X screen of $DISPLAY (RandR's active monitors, ids
  // their names' atoms), in the server's order; without RandR or without a
  // monitor, the whole screen as one with id 0.
  std::vector<DesktopScreen> screens;
  uint32_t primary = 0;  // the primary monitor's id, else the first one's
  int root_width = 0, root_height = 0;  // the whole X screen
};

// nullopt when no X11 display can be reached ($DISPLAY unset or refused).
// Opens its own connection per call; blocking; thread-safe.
std::optional<DesktopContent> list_desktop_content();

}  // namespace quil::pal
