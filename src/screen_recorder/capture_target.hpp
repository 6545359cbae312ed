// What the screen recorder films: the meeting application's meeting window
// when one can be found, else a display showing that application, else a
// whole display. The choice depends only on the windows, applications and
// displays listed at that moment, so it is made here apart from capture.
//
// On X11 an application is named by its window class (WM_CLASS's class
// name, what detection::meeting_capture_target hands over); the empty class
// names no application and asks for a whole display. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quil::screen_recorder {

// A rectangle in root-window (global screen) coordinates.
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  double area() const { return width * height; }
};

struct CaptureWindow {
  uint32_t xid = 0;
  std::optional<std::string> owner;  // the owning application's class; none: no owner known
  bool on_screen = false;            // mapped and viewable
  std::optional<std::string> title;
  ScreenRect frame;
};

struct CaptureDisplay {
  uint32_t id = 0;
  ScreenRect frame;
};

enum class CaptureFilter {
  WindowAlone,         // the chosen window; the display is not used
  DisplayWithApp,      // the display, meant to show only the application
  WholeDisplay,
};

struct CaptureTarget {
  std::optional<CaptureWindow> window;
  CaptureDisplay display;
  CaptureFilter filter = CaptureFilter::WholeDisplay;
};

inline constexpr std::string_view kNoDisplay = "No display available";

// Among windows, those whose lower-cased title holds a meeting keyword
// ("meet", "zoom", "teams", "webex", "meeting", "call", "ミーティング", "会議",
// "通話") if any, else all of them: the largest by area, the earlier one on
// a tie. None for an empty list.
std::optional<CaptureWindow> pick_meeting_window(std::span<const CaptureWindow> windows);

// The display holding the larger part of window (earlier on a tie); none
// without a window or when it lies on no display.
std::optional<CaptureDisplay> display_holding(const std::optional<CaptureWindow>& window,
                                              std::span<const CaptureDisplay> displays);

// The whole choice. windows and applications in the order the desktop
// lists them (applications by class; an application without one is ""),
// main_display the primary monitor's id. Fails with kNoDisplay only.
std::expected<CaptureTarget, std::string> choose_capture_target(std::string_view app_class,
                                                                std::span<const CaptureWindow> windows,
                                                                std::span<const std::string> applications,
                                                                std::span<const CaptureDisplay> displays,
                                                                uint32_t main_display);

}  // namespace quil::screen_recorder
