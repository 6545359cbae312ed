// The active window's application: the one the user is working in, its
// name, and a way to bring it back to the front after one of our windows
// took it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quil::pal {

class ActiveWindow {
 public:
  virtual ~ActiveWindow() = default;
  // The name of the application in front; empty when it cannot be told.
  // Blocking (a round trip to the display server).
  virtual std::string name() = 0;
  // Brings an application of that name (as name() reports names) to the
  // front; does nothing when none is found. Blocking; the outcome is not
  // reported.
  virtual void activate(std::string_view name) = 0;
};

// The X11 active window (_NET_ACTIVE_WINDOW of the root window): its
// application's WM_CLASS class name, else the process name of its
// _NET_WM_PID. Activation asks the window manager, with a _NET_ACTIVE_WINDOW
// client message, to activate the topmost client window of that application.
// Every call opens its own connection to $DISPLAY; without a display the
// name is empty and activation does nothing. Thread-safe.
std::shared_ptr<ActiveWindow> make_x11_active_window();

// For tests and the headless app: answers the name it was given and records
// every activation. Thread-safe.
class FakeActiveWindow : public ActiveWindow {
 public:
  explicit FakeActiveWindow(std::string name = {}) : name_(std::move(name)) {}
  std::string name() override;
  void activate(std::string_view name) override;
  void set_name(std::string name);
  std::vector<std::string> activations() const;

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::vector<std::string> activations_;
};

}  // namespace quil::pal
