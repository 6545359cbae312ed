// A private X server (Xvfb) for one test, on a display number it picks
// itself, stopped with the object. It keeps its state (monitors) when its
// last client leaves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

struct xcb_connection_t;

namespace quil::testing {

class Xvfb {
 public:
  static constexpr const char* kProgram = "/usr/bin/Xvfb";
  static bool installed();

  // Returns once the server accepts clients (or failed to start). screen:
  // the X screen's "WIDTHxHEIGHTxDEPTH".
  explicit Xvfb(const std::string& screen = "1024x768x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"; empty when the server did not start.
  const std::string& display() const { return display_; }

  // Splits the screen into monitors, as a desktop with several monitors
  // shows it (RandR 1.5 monitors): the first takes the screen's one
  // output, the others none; primary names the primary one. False when
  // the server refused.
  struct Monitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
  };
  bool set_monitors(const std::vector<Monitor>& monitors, size_t primary) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A plain top-level window on a display (no window manager needed: it
// stays where it is put), with a WM_CLASS and a title; gone with the object.
class TestWindow {
 public:
  TestWindow(const std::string& display, const std::string& wm_class, const std::string& title, int x, int y,
             int width, int height, bool mapped = true);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  bool ok() const { return window_ != 0; }

 private:
  ::xcb_connection_t* c_ = nullptr;
  uint32_t window_ = 0;
};

}  // namespace quil::testing
