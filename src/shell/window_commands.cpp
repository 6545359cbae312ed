#include "shell/window_commands.hpp"

#include <cmath>

#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "pal/platform.hpp"
#include "preferences/preferences.hpp"
#include "recording_panel/placement.hpp"
#include "shell/preference_accessors.hpp"
#include "type_mode/front_app_record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFloatingBar = "floating-bar";
constexpr const char* kOwnName = "quil";

auto window_commands_log() { return util::logger("quil::shell"); }

// The managed platform, or none: then nothing is handed back and nothing waits.
pal::Platform* services(App& app) { return app.try_state<pal::Platform>(); }

std::string front_app(pal::Platform* s) { return s != nullptr && s->active_window ? s->active_window->name() : ""; }

void pause(pal::Platform* s) {
  if (s != nullptr && s->sleep) s->sleep(50ms);
}

void reactivate(pal::Platform* s, std::string_view name) {
  if (s != nullptr && s->active_window) s->active_window->activate(name);
}

// The name voice typing recorded; empty without a record.
std::string recorded_front_app(App& app) {
  auto* record = app.try_state<type_mode::FrontAppRecord>();
  return record != nullptr ? record->get() : std::string();
}

bool is_own_name(std::string_view name) { return util::ascii_lower(util::trim_ascii(name)) == kOwnName; }

std::expected<Monitor, std::string> bar_monitor(Window& bar) {
  auto current = bar.current_monitor();
  if (!current) return std::unexpected(current.error());
  if (*current) return **current;
  auto primary = bar.primary_monitor();
  if (!primary || !*primary) return std::unexpected(std::string("no monitor found"));
  return **primary;
}

}  // namespace

BarSize floating_bar_size(std::string_view mode) {
  if (mode == "subtitle") return {680, 160};
  return {360, 48};
}

BarPosition floating_bar_position(const Monitor& monitor, BarSize size) {
  double width = monitor.width / monitor.scale;
  double height = monitor.height / monitor.scale;
  return {std::round((width - size.width) * 0.5), std::round(height - size.height - 8)};
}

std::expected<void, std::string> show_floating_window_impl(App& app, std::string_view mode) {
  auto bar = app.window(kFloatingBar);
  if (!bar) return std::unexpected(std::string("floating-bar window not found"));
  auto monitor = bar_monitor(*bar);
  if (!monitor) return std::unexpected(monitor.error());
  BarSize size = floating_bar_size(mode);
  BarPosition pos = floating_bar_position(*monitor, size);
  window_commands_log()->info("floating-window({}) → screen {}x{} scale={} size=({},{}) pos=({},{})", mode,
              monitor->width / monitor->scale, monitor->height / monitor->scale, monitor->scale, size.width,
              size.height, pos.x, pos.y);
  if (auto sized = bar->set_size(size.width, size.height); !sized) return sized;
  if (auto placed = bar->set_position(pos.x, pos.y); !placed) return placed;

  pal::Platform* s = services(app);
  std::string previous = front_app(s);
  if (auto shown = bar->show(); !shown) return shown;
  app.emit_to(kFloatingBar, "floating://set-mode", std::string(mode));

  // Showing the bar brings this application to the front; hand the front
  // back to the application the user was working in, once the window
  // manager has settled: from the background, as the main thread never
  // sleeps.
  if (!previous.empty() && !is_own_name(previous)) {
    app.spawn([s, previous] {
      pause(s);
      reactivate(s, previous);
      window_commands_log()->info("floating-window: re-activated '{}' after show", previous);
    });
  }
  return {};
}

std::expected<void, std::string> hide_floating_bar_impl(App& app) {
  if (auto bar = app.window(kFloatingBar)) {
    (void)bar->hide();
    window_commands_log()->info("floating-bar hidden");
  }
  // Once the window manager has settled (from the background, as the main
  // thread never sleeps): when this application kept the front while the
  // bar was shown, give it back to the application voice typing started in.
  app.spawn([&app, s = services(app)] {
    pause(s);
    if (!is_own_name(front_app(s))) return;
    std::string recorded = recorded_front_app(app);
    if (!recorded.empty() && !is_own_name(recorded)) {
      reactivate(s, recorded);
      window_commands_log()->info("hide_floating_bar: re-activated '{}' (Quil had stolen focus)", recorded);
    }
  });
  return {};
}

std::expected<void, std::string> enable_hover_without_focus(Window& window) {
  if (auto enabled = window.enable_hover_without_focus(); !enabled) return enabled;
  window_commands_log()->info("floating-bar: acceptsMouseMovedEvents enabled");
  return {};
}

void prepare_floating_windows(App& app) {
  for (const char* label : {kFloatingBar, "recording-panel"}) {
    auto window = app.window(label);
    if (!window) continue;
    if (auto enabled = enable_hover_without_focus(*window); !enabled) {
      window_commands_log()->warn("{}: enable_hover_without_focus failed: {}", label, enabled.error());
    }
  }
}

namespace cmd {

namespace {
CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}
}  // namespace

CommandResult show_floating_bar(App& app) { return null_or_error(show_floating_window_impl(app, "bar")); }

CommandResult show_floating_window(App& app, std::string_view mode) {
  return null_or_error(show_floating_window_impl(app, mode));
}

CommandResult hide_floating_bar(App& app) { return null_or_error(hide_floating_bar_impl(app)); }

CommandResult toggle_pause() {
  window_commands_log()->info("toggle_pause called (stub)");
  return OrderedJson(false);
}

CommandResult open_system_keyboard_settings(pal::Platform& platform) {
  if (!platform.launcher) return OrderedJson(nullptr);
  return null_or_error(platform.launcher->open_keyboard_settings());
}

CommandResult open_main_window(App& app) {
  auto main = app.window("main");
  if (!main) return OrderedJson(nullptr);
  if (auto shown = main->show(); !shown) return std::unexpected(shown.error());
  return null_or_error(main->set_focus());
}

CommandResult open_settings(App& app) {
  if (auto opened = open_main_window(app); !opened) return opened;
  app.emit("navigate", "settings");
  return OrderedJson(nullptr);
}

namespace {

constexpr const char* kPanel = "recording-panel";

std::expected<recording_panel::Area, std::string> panel_area_of(Window& panel) {
  auto monitor = bar_monitor(panel);
  if (!monitor) return std::unexpected(monitor.error());
  return recording_panel::panel_area({monitor->x, monitor->y, monitor->width, monitor->height, monitor->scale});
}

CommandResult geometry_answer(recording_panel::Point at, double w, double h, const recording_panel::Area& area) {
  return recording_panel::to_json({.at = at, .w = w, .h = h, .area = area,
                                   .side = recording_panel::side_of(area, at.x, w)});
}

}  // namespace

CommandResult show_recording_panel(App& app) {
  // Without a store the defaults apply: shown, at the default place.
  preferences::UserPreferences prefs;
  if (auto* db = app.try_state<db::DbState>()) {
    auto held = db->lock();
    if (!held) return std::unexpected(fmt::format("Lock error: {}", held.error().message()));
    auto loaded = preferences::load_preferences(**held);
    if (!loaded) return std::unexpected(loaded.error());
    prefs = std::move(*loaded);
  }
  if (!prefs.recording_panel_enabled) return OrderedJson(nullptr);
  auto panel = app.window(kPanel);
  if (!panel) return std::unexpected(std::string("recording-panel window not found"));
  auto area = panel_area_of(*panel);
  if (!area) return std::unexpected(area.error());
  recording_panel::Point at = recording_panel::show_position(*area, prefs.floating_bar_position);
  using recording_panel::kPanelHeight;
  using recording_panel::kPanelWidth;
  if (auto done = panel->set_size(kPanelWidth, kPanelHeight); !done) return std::unexpected(done.error());
  if (auto done = panel->set_position(at.x, at.y); !done) return std::unexpected(done.error());
  if (auto done = panel->show(); !done) return std::unexpected(done.error());
  return geometry_answer(at, kPanelWidth, kPanelHeight, *area);
}

CommandResult hide_recording_panel(App& app) {
  auto panel = app.window(kPanel);
  if (!panel) return OrderedJson(nullptr);
  return null_or_error(panel->hide());
}

CommandResult recording_panel_begin_drag(App& app) {
  auto panel = app.window(kPanel);
  if (!panel) return std::unexpected(std::string("recording-panel window not found"));
  return null_or_error(panel->begin_move_drag());
}

CommandResult recording_panel_place(App& app, double x, double y, double width, double height) {
  auto panel = app.window(kPanel);
  if (!panel) return std::unexpected(std::string("recording-panel window not found"));
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid window position"});
  if (auto done = panel->set_size(width, height); !done) return std::unexpected(done.error());
  return null_or_error(panel->set_position(x, y));
}

CommandResult recording_panel_snap(App& app, double width, double height) {
  auto panel = app.window(kPanel);
  if (!panel) return std::unexpected(std::string("recording-panel window not found"));
  auto monitor = bar_monitor(*panel);
  if (!monitor) return std::unexpected(monitor.error());
  recording_panel::Area area =
      recording_panel::panel_area({monitor->x, monitor->y, monitor->width, monitor->height, monitor->scale});
  auto outer = panel->outer_position();
  if (!outer) return std::unexpected(outer.error());
  double scale = std::isfinite(monitor->scale) && monitor->scale > 0 ? monitor->scale : 1;
  recording_panel::Point dropped{outer->first / scale, outer->second / scale};
  // A size or place that is no number would put NaN into the window and the
  // remembered position.
  if (!std::isfinite(dropped.x) || !std::isfinite(dropped.y) || !std::isfinite(width) || !std::isfinite(height)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid window position"});
  }
  recording_panel::Point at = recording_panel::snap_to_edges(area, dropped, width, height);
  if (auto done = panel->set_position(at.x, at.y); !done) return std::unexpected(done.error());
  std::string side = recording_panel::side_of(area, at.x, width);
  if (auto* db = app.try_state<db::DbState>()) {
    auto held = db->lock();
    if (!held) return std::unexpected(fmt::format("Lock error: {}", held.error().message()));
    auto frac = recording_panel::remembered_fraction(area, at, width, height, side);
    if (auto stored = shell::set_floating_bar_position(**held, recording_panel::pos_frac_json(frac)); !stored) {
      return std::unexpected(stored.error());
    }
  }
  return geometry_answer(at, width, height, area);
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  table.at_once("show_floating_bar", kWindows, [](CallContext& c) { return cmd::show_floating_bar(c.app()); });
  table.at_once("show_floating_window", kWindows, [](CallContext& c) {
    auto mode = c.arg<std::string>("mode");
    return cmd::show_floating_window(c.app(), mode);
  });
  table.at_once("hide_floating_bar", kWindows, [](CallContext& c) { return cmd::hide_floating_bar(c.app()); });
  table.at_once("toggle_pause", kNothing, [](CallContext&) { return cmd::toggle_pause(); });
  table.at_once("open_system_keyboard_settings", kWindows, [](CallContext& c) {
    return cmd::open_system_keyboard_settings(c.state<pal::Platform>("services"));
  });
  table.at_once("open_main_window", kWindows, [](CallContext& c) { return cmd::open_main_window(c.app()); });
  table.at_once("open_settings", kWindows, [](CallContext& c) { return cmd::open_settings(c.app()); });
  table.at_once("show_recording_panel", kWindows, [](CallContext& c) { return cmd::show_recording_panel(c.app()); });
  table.at_once("hide_recording_panel", kWindows, [](CallContext& c) { return cmd::hide_recording_panel(c.app()); });
  table.at_once("recording_panel_begin_drag", kWindows,
                 [](CallContext& c) { return cmd::recording_panel_begin_drag(c.app()); });
  table.at_once("recording_panel_place", kWindows, [](CallContext& c) {
    auto [x, y, width, height] = c.args<double, double, double, double>("x", "y", "width", "height");
    return cmd::recording_panel_place(c.app(), x, y, width, height);
  });
  table.at_once("recording_panel_snap", kWindows, [](CallContext& c) {
    auto [width, height] = c.args<double, double>("width", "height");
    return cmd::recording_panel_snap(c.app(), width, height);
  });
}

}  // namespace quil::shell
