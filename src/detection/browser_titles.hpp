// Browser meetings, told from window titles: a browser names its window
// after the page in front, and the meeting services title their meeting
// pages in a recognisable way. The title table and the browsers' window
// classes are configuration data (browser_titles.cpp). Pure and
// thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pal/window_titles.hpp"

namespace quil::detection {

// The service a window title names as a meeting in progress: "Google
// Meet", "Zoom", "Microsoft Teams" or "Slack Huddle"; none for any other
// title. Rows are tested in table order, case-sensitively.
std::optional<std::string> meeting_service_of_title(std::string_view title);

// Whether a window with this WM_CLASS class name belongs to the browser
// the process scan named ("Chrome", "Edge", "Brave", "Firefox").
bool window_of_browser(std::string_view browser, std::string_view wm_class);

// The service of the first window of that browser, in the window manager's
// order, whose title is a meeting title; windows of own_pid are skipped.
std::optional<std::string> browser_meeting(std::string_view browser, std::span<const pal::TopWindow> windows,
                                           uint32_t own_pid);

}  // namespace quil::detection
