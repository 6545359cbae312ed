#include "screen_recorder/capture_target.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "util/text_case.hpp"

namespace quil::screen_recorder {
namespace {

constexpr std::array<std::string_view, 9> kMeetingTitleWords = {"meet", "zoom", "teams", "webex", "meeting",
                                                                 "call", "ミーティング", "会議", "通話"};

bool has_meeting_title(const CaptureWindow& window) {
  if (!window.title || window.title->empty()) return false;
  const std::string lower = util::unicode_lower(*window.title);
  return std::ranges::any_of(kMeetingTitleWords,
                             [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The largest window; on equal areas the earlier one stays.
std::optional<CaptureWindow> largest_window(std::span<const CaptureWindow> windows) {
  std::optional<CaptureWindow> best;
  for (const CaptureWindow& window : windows) {
    if (!best || window.frame.area() > best->frame.area()) best = window;
  }
  return best;
}

double intersection_area(const ScreenRect& a, const ScreenRect& b) {
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

}  // namespace

std::optional<CaptureWindow> pick_meeting_window(std::span<const CaptureWindow> windows) {
  std::vector<CaptureWindow> titled;
  for (const CaptureWindow& window : windows) {
    if (has_meeting_title(window)) titled.push_back(window);
  }
  return titled.empty() ? largest_window(windows) : largest_window(titled);
}

std::optional<CaptureDisplay> display_holding(const std::optional<CaptureWindow>& window,
                                              std::span<const CaptureDisplay> displays) {
  if (!window) return std::nullopt;
  std::optional<CaptureDisplay> best;
  double best_area = 0;
  for (const CaptureDisplay& display : displays) {
    const double area = intersection_area(display.frame, window->frame);
    if (area > best_area) {
      best = display;
      best_area = area;
    }
  }
  return best;
}

std::expected<CaptureTarget, std::string> choose_capture_target(std::string_view app_class,
                                                                std::span<const CaptureWindow> windows,
                                                                std::span<const std::string> applications,
                                                                std::span<const CaptureDisplay> displays,
                                                                uint32_t main_display) {
  std::vector<CaptureWindow> candidates;
  for (const CaptureWindow& window : windows) {
    if (window.owner && *window.owner == app_class && window.on_screen) candidates.push_back(window);
  }
  const bool app_runs = std::ranges::find(applications, app_class) != applications.end();
  CaptureTarget target;
  if (!app_class.empty() && !candidates.empty()) target.window = pick_meeting_window(candidates);

  if (displays.empty()) return std::unexpected(std::string(kNoDisplay));
  if (displays.size() == 1) {
    target.display = displays.front();
  } else {
    std::optional<CaptureDisplay> display = display_holding(target.window, displays);
    if (!display) display = display_holding(largest_window(candidates), displays);
    if (!display) {
      auto main = std::ranges::find(displays, main_display, &CaptureDisplay::id);
      display = main != displays.end() ? *main : displays.front();
    }
    target.display = *display;
  }
  if (target.window) {
    target.filter = CaptureFilter::WindowAlone;
  } else if (!app_class.empty() && app_runs) {
    target.filter = CaptureFilter::DisplayWithApp;
  } else {
    target.filter = CaptureFilter::WholeDisplay;
  }
  return target;
}

}  // namespace quil::screen_recorder
