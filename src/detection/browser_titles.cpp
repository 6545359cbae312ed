#include "detection/browser_titles.hpp"

#include <re2/re2.h>

#include <cctype>
#include <memory>

namespace quil::detection {
namespace {

struct TitleRow {
  const char* pattern;
  std::string_view service;
};

// The titles the services give a page while a meeting runs in it (the
// browser adds its own name after it, "... - Google Chrome"):
// Meet: "Meet - abc-defg-hij" (the landing page is plain "Google Meet");
// Zoom's web client: "Zoom Meeting", "Zoom Webinar"; Teams: "Meeting with
// ... | Microsoft Teams", "Call with ...", "会議 | Microsoft Teams";
// Slack: "Huddle: #channel - Workspace - Slack".
constexpr TitleRow kTitleTable[] = {
    {R"(^Meet [-–] )", "Google Meet"},
    {R"(\bZoom (?:Meeting|Webinar)\b)", "Zoom"},
    {R"((?:Meeting|Call|会議|通話).*\|\s*Microsoft Teams)", "Microsoft Teams"},
    {R"((?:Huddle|ハドル).*Slack)", "Slack Huddle"},
};

struct BrowserClasses {
  std::string_view browser;
  std::string_view classes[3];  // lower-case prefixes of WM_CLASS's class name
};

constexpr BrowserClasses kBrowserClasses[] = {
    {"Chrome", {"google-chrome", "chromium", {}}},
    {"Edge", {"microsoft-edge", {}, {}}},
    {"Brave", {"brave-browser", {}, {}}},
    {"Firefox", {"firefox", "navigator", {}}},
};

const std::vector<std::unique_ptr<RE2>>& compiled_titles() {
  static const auto* table = [] {
    auto* out = new std::vector<std::unique_ptr<RE2>>;
    for (const TitleRow& row : kTitleTable) out->push_back(std::make_unique<RE2>(row.pattern));
    return out;
  }();
  return *table;
}

}  // namespace

std::optional<std::string> meeting_service_of_title(std::string_view title) {
  const auto& compiled = compiled_titles();
  for (size_t i = 0; i < compiled.size(); ++i) {
    if (RE2::PartialMatch(title, *compiled[i])) return std::string(kTitleTable[i].service);
  }
  return std::nullopt;
}

bool window_of_browser(std::string_view browser, std::string_view wm_class) {
  std::string lower(wm_class);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const BrowserClasses& entry : kBrowserClasses) {
    if (entry.browser != browser) continue;
    for (std::string_view prefix : entry.classes) {
      if (!prefix.empty() && lower.starts_with(prefix)) return true;
    }
  }
  return false;
}

std::optional<std::string> browser_meeting(std::string_view browser, std::span<const pal::TopWindow> windows,
                                           uint32_t own_pid) {
  for (const pal::TopWindow& window : windows) {
    if (own_pid != 0 && window.pid == own_pid) continue;
    if (!window_of_browser(browser, window.wm_class)) continue;
    if (auto service = meeting_service_of_title(window.title)) return service;
  }
  return std::nullopt;
}

}  // namespace quil::detection
