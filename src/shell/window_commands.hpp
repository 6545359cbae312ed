// The floating bar (window "floating-bar"): sized by mode, placed at the
// bottom centre of its monitor and shown without leaving the user's
// application in the background; and the small window commands of the pages.
//
// The active window, the 50 ms waits and the settings launcher come from
// the managed pal::Platform, the name voice typing recorded from the managed
// type_mode::FrontAppRecord; without them nothing is handed back and
// nothing waits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pal/platform.hpp"
#include "shell/core.hpp"
#include "util/json.hpp"

namespace quil::shell {

// Bar size in logical pixels: 680x160 for exactly "subtitle", else 360x48.
struct BarSize {
  double width = 0, height = 0;
};
BarSize floating_bar_size(std::string_view mode);

// Horizontally centred, 8 logical pixels above the bottom edge, as if the
// monitor started at (0, 0); halves round away from zero.
struct BarPosition {
  double x = 0, y = 0;
};
BarPosition floating_bar_position(const Monitor& monitor, BarSize size);

// Sizes, places and shows the bar, sends it the mode (event
// "floating://set-mode", to the bar only) and, 50 ms later from a
// background task (App::spawn), hands the front back to the application
// that had it. Errors: "floating-bar window not found", "no monitor found",
// or the window's own error text. Callable from any thread; blocks for one
// round trip to the display server, never for the wait.
std::expected<void, std::string> show_floating_window_impl(App& app, std::string_view mode);

// Hides the bar (when it exists) and, 50 ms later from a background task,
// when this application has kept the front, hands it back to the
// application voice typing recorded. Never fails; never waits.
std::expected<void, std::string> hide_floating_bar_impl(App& app);

// Lets the frameless window react to the pointer without taking focus.
std::expected<void, std::string> enable_hover_without_focus(Window& window);

// Start-up step: enable_hover_without_focus on "floating-bar", then on
// "recording-panel", each when it exists; failures are logged
// ("<label>: enable_hover_without_focus failed: <error>") and passed over.
void prepare_floating_windows(App& app);

// show_floating_bar, show_floating_window {mode}, hide_floating_bar,
// toggle_pause, open_system_keyboard_settings, open_main_window,
// open_settings, show_recording_panel and hide_recording_panel, all
// answered at once.
void register_commands(CommandTable& table);

}  // namespace quil::shell

namespace quil::shell::cmd {

CommandResult show_floating_bar(App& app);
CommandResult show_floating_window(App& app, std::string_view mode);
CommandResult hide_floating_bar(App& app);
// Always false; logs "toggle_pause called (stub)".
CommandResult toggle_pause();
CommandResult open_system_keyboard_settings(pal::Platform& platform);
// Shows and focuses "main" when it exists; success when it does not.
CommandResult open_main_window(App& app);
// open_main_window, then "navigate" with "settings" to every window (also
// when "main" does not exist).
CommandResult open_settings(App& app);
// The recording panel's page asks for its window while a recording runs:
// shown as it is ({} whether or not the window exists; the window's own
// error otherwise), and hidden again (null, never fails). Where it sits and
// whether the user wants it at all come with the tray.
CommandResult show_recording_panel(App& app);
CommandResult hide_recording_panel(App& app);

}  // namespace quil::shell::cmd
