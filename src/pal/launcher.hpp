// Starting desktop programs on the user's behalf: a link with the user's
// default handler, and the desktop's keyboard and sound settings. None waits
// for the program it starts.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::pal {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a link (already checked to be http, https, mailto or tel) with
  // the user's default handler. Blocking (a round trip to the desktop).
  virtual std::expected<void, std::string> open_link(const std::string& uri) = 0;
  // Starts the desktop's keyboard settings.
  virtual std::expected<void, std::string> open_keyboard_settings() = 0;
  // Starts the desktop's sound settings, where the microphone is chosen.
  virtual std::expected<void, std::string> open_sound_settings() = 0;
};

// GIO's default handlers (launch_default_for_uri) and the desktop's
// settings program (launch_keyboard_settings). Thread-safe.
std::shared_ptr<Launcher> make_desktop_launcher();

// For `quil --headless`: starts nothing, logs that it did not (the link's
// scheme only) and succeeds. Thread-safe.
std::shared_ptr<Launcher> make_headless_launcher();

// Starts the keyboard settings of the running desktop (XDG_CURRENT_DESKTOP),
// else the first settings program found (GNOME, KDE, Xfce, Cinnamon, MATE,
// LXQt), with an argument vector and no shell, and does not wait for it.
// Errors read "failed to open keyboard settings: <system error>".
std::expected<void, std::string> launch_keyboard_settings();

// The programs launch_keyboard_settings tries, in order, for a desktop name
// list such as "ubuntu:GNOME".
std::vector<std::vector<std::string>> keyboard_settings_commands(std::string_view current_desktop);

// Likewise for the sound settings (PulseAudio's mixer, pavucontrol, last).
// Errors read "failed to open mic settings: <system error>".
std::expected<void, std::string> launch_sound_settings();
std::vector<std::vector<std::string>> sound_settings_commands(std::string_view current_desktop);

// Hands the link to GIO's default handler for its scheme; errors read
// "failed to open <scheme> link: <reason>" (the link itself is not repeated).
std::expected<void, std::string> launch_default_for_uri(const std::string& uri);

}  // namespace quil::pal
