// Managed state: the desktop services the window and plug-in commands use,
// gathered so that tests and the headless app can swap them for fakes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "pal/frontmost.hpp"
#include "shell/dialogs.hpp"

namespace quil::shell {

class App;

struct DesktopServices {
  std::shared_ptr<pal::FrontmostApp> frontmost;
  // Waits before the front application is asked for or handed back.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the desktop's keyboard settings without waiting for them.
  std::function<std::expected<void, std::string>()> open_keyboard_settings;
  // Opens a link (already checked to be http, https, mailto or tel) with the
  // user's default handler.
  std::function<std::expected<void, std::string>(const std::string& uri)> open_uri;
  std::shared_ptr<Dialogs> dialogs;
};

// The product's: the X11 front application, real sleeps, the desktop's
// settings program, GIO's default handlers and GTK dialogs on app's main thread.
DesktopServices desktop_services(App& app);

// For `quil --headless`: no front application (nothing is ever handed
// back), no waiting, launchers that only log and succeed, and dialogs that
// fail with kDialogsNeedDisplay.
DesktopServices headless_desktop_services();

// Starts the keyboard settings of the running desktop (XDG_CURRENT_DESKTOP),
// else the first settings program found (GNOME, KDE, Xfce, Cinnamon, MATE,
// LXQt), with an argument vector and no shell, and does not wait for it.
// Errors read "failed to open keyboard settings: <system error>".
std::expected<void, std::string> launch_keyboard_settings();

// The programs launch_keyboard_settings tries, in order, for a desktop name
// list such as "ubuntu:GNOME".
std::vector<std::vector<std::string>> keyboard_settings_commands(std::string_view current_desktop);

// Hands the link to GIO's default handler for its scheme; errors read
// "failed to open <scheme> link: <reason>" (the link itself is not repeated).
std::expected<void, std::string> launch_default_for_uri(const std::string& uri);

}  // namespace quil::shell
