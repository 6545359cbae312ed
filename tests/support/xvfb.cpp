#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/child_process.hpp"

namespace quil::testing {

bool Xvfb::installed() { return std::filesystem::exists(kProgram); }

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe2(fds, 0) != 0) return;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Its notes about display numbers already in use are of no interest.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto started = spawn_program(kProgram, {"-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                                          "-screen", "0", screen},
                               this_environment(), {.err = null}, ChildEnd::WithStarter);
  if (null >= 0) ::close(null);
  pid_ = started.value_or(-1);
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients; the pipe
  // closes without one when it fails.
  std::string number;
  char c;
  while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool Xvfb::set_monitors(const std::vector<Monitor>& monitors, size_t primary) const {
  if (display_.empty()) return false;
  // Xlib's RandR: XCB's set-monitor request is sent with a wrong length.
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  bool ok = resources != nullptr && resources->noutput >= 1;
  for (size_t i = 0; ok && i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    XRRMonitorInfo* info = XRRAllocateMonitor(d, i == 0 ? 1 : 0);  // the first takes the screen's output
    info->name = XInternAtom(d, m.name.c_str(), False);
    info->primary = i == primary;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->mwidth = m.width / 4;
    info->mheight = m.height / 4;
    if (i == 0) info->outputs[0] = resources->outputs[0];
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
  }
  XSync(d, False);
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XCloseDisplay(d);
  return ok;
}

TestWindow::TestWindow(const std::string& display, const std::string& wm_class, const std::string& title, int x,
                       int y, int width, int height, bool mapped) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_)) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  const xcb_window_t id = xcb_generate_id(c_);
  const uint32_t values[] = {screen->white_pixel};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  const std::string class_hint = wm_class + '\0' + wm_class + '\0';  // instance, class
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(class_hint.size()), class_hint.data());
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  if (mapped) xcb_map_window(c_, id);
  // Round trip: the window exists and is shown once the constructor returns.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  window_ = id;
}

TestWindow::~TestWindow() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

}  // namespace quil::testing
