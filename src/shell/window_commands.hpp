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
// open_settings, show_recording_panel, hide_recording_panel,
// recording_panel_snap {width, height}, recording_panel_begin_drag and
// recording_panel_place {x, y, width, height}, all answered at once.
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
// The recording panel (window "recording-panel") while a recording runs.
// Show: null when the user switched it off (recording_panel_enabled);
// otherwise sized 132x48, placed at the remembered fractional position (or
// bottom centre) of its monitor's area and shown, answering its geometry
// (recording_panel::PanelGeom). Errors: "Lock error: {}", the preference
// loader's text, "recording-panel window not found", "no monitor found", or
// the window's own. Without a store the defaults apply.
CommandResult show_recording_panel(App& app);
// Hides the panel; a missing window is success.
CommandResult hide_recording_panel(App& app);
// After a drag: snaps the panel (width x height, logical points) to the
// nearest edge, moves it there, remembers where it sits (preference
// floating_bar_position, when a store exists) and answers its geometry.
// Errors as show, plus "invalid window position" and the preference
// writer's text.
CommandResult recording_panel_snap(App& app, double width, double height);
// The panel's page: the user pressed its grip (the window follows the
// pointer until the button is let go), and the page widened or narrowed the
// panel (size, then place, in logical points). Errors:
// "recording-panel window not found", "invalid window position", or the
// window's own.
CommandResult recording_panel_begin_drag(App& app);
CommandResult recording_panel_place(App& app, double x, double y, double width, double height);

}  // namespace quil::shell::cmd
