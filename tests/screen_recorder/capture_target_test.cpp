#include "screen_recorder/capture_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quil::screen_recorder {
namespace {

CaptureWindow window_of(uint32_t xid, std::optional<std::string> owner, std::optional<std::string> title,
                        ScreenRect frame, bool on_screen = true) {
  return CaptureWindow{xid, std::move(owner), on_screen, std::move(title), frame};
}

constexpr ScreenRect kLeft{0, 0, 1920, 1080};
constexpr ScreenRect kRight{1920, 0, 1920, 1080};
const std::vector<CaptureDisplay> kTwoDisplays = {{.id = 7, .frame = kLeft}, {.id = 9, .frame = kRight}};

struct ChoiceCase {
  const char* name;
  std::string app_class;
  std::vector<CaptureWindow> windows;
  std::vector<std::string> applications;
  std::vector<CaptureDisplay> displays;
  uint32_t main_display;
  std::optional<uint32_t> window;  // the chosen window's xid
  uint32_t display;
  CaptureFilter filter;
};

class CaptureTargetChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CaptureTargetChoice, FilmsWhatTheDesktopShows) {
  const ChoiceCase& c = GetParam();
  auto target = choose_capture_target(c.app_class, c.windows, c.applications, c.displays, c.main_display);
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(target->window ? std::optional(target->window->xid) : std::nullopt, c.window);
  EXPECT_EQ(target->display.id, c.display);
  EXPECT_EQ(target->filter, c.filter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureTargetChoice,
    ::testing::Values(
        // A titled meeting window wins over a larger untitled one.
        ChoiceCase{"TitledBeatsLarger", "zoom",
                   {window_of(1, "zoom", "Home", {0, 0, 1900, 1000}),
                    window_of(2, "zoom", "Weekly Meeting", {0, 0, 800, 600})},
                   {"zoom"}, kTwoDisplays, 7, 2, 7, CaptureFilter::WindowAlone},
        // Without a titled one, the largest; on equal areas the first listed.
        ChoiceCase{"LargestWhenNoneTitled", "zoom",
                   {window_of(1, "zoom", std::nullopt, {0, 0, 400, 300}), window_of(2, "zoom", "", {0, 0, 800, 600}),
                    window_of(3, "zoom", "Settings", {0, 0, 800, 600})},
                   {"zoom"}, kTwoDisplays, 7, 2, 7, CaptureFilter::WindowAlone},
        ChoiceCase{"CapitalisedCallIsTitled", "teams-for-linux",
                   {window_of(1, "teams-for-linux", "Chat", {0, 0, 1000, 800}),
                    window_of(2, "teams-for-linux", "Call with Sato", {0, 0, 300, 200})},
                   {"teams-for-linux"}, kTwoDisplays, 7, 2, 7, CaptureFilter::WindowAlone},
        ChoiceCase{"JapaneseKeyword", "zoom",
                   {window_of(1, "zoom", "ホーム", {0, 0, 1000, 800}), window_of(2, "zoom", "定例会議", {0, 0, 300, 200})},
                   {"zoom"}, kTwoDisplays, 7, 2, 7, CaptureFilter::WindowAlone},
        // A window on the second display is filmed alone; that display is chosen too.
        ChoiceCase{"WindowOnSecondDisplay", "zoom", {window_of(1, "zoom", "Meeting", {2000, 100, 800, 600})},
                   {"zoom"}, kTwoDisplays, 7, 1, 9, CaptureFilter::WindowAlone},
        // Another application's window, one without an owner, or one off screen is no candidate.
        ChoiceCase{"OthersWindowsAreNoCandidates", "zoom",
                   {window_of(1, "firefox", "Meeting", {0, 0, 800, 600}),
                    window_of(2, std::nullopt, "Meeting", {0, 0, 800, 600}),
                    window_of(3, "zoom", "Meeting", {2000, 0, 800, 600}, false)},
                   {"zoom", "firefox"}, kTwoDisplays, 9, std::nullopt, 9, CaptureFilter::DisplayWithApp},
        // The application runs without a window on screen: the main display with it.
        ChoiceCase{"AppWithoutWindowMainDisplay", "zoom", {}, {"zoom"}, kTwoDisplays, 9, std::nullopt, 9,
                   CaptureFilter::DisplayWithApp},
        ChoiceCase{"UnknownMainDisplayFirst", "zoom", {}, {"zoom"}, kTwoDisplays, 42, std::nullopt, 7,
                   CaptureFilter::DisplayWithApp},
        // No class: a whole display, the one holding the largest window without a class.
        ChoiceCase{"EmptyClassWholeDisplay", "",
                   {window_of(1, "", "Meeting", {2000, 0, 800, 600}), window_of(2, "", "x", {0, 0, 100, 100})},
                   {""}, kTwoDisplays, 7, std::nullopt, 9, CaptureFilter::WholeDisplay},
        ChoiceCase{"EmptyClassOneDisplay", "", {}, {}, {{.id = 3, .frame = kLeft}}, 7, std::nullopt, 3,
                   CaptureFilter::WholeDisplay},
        ChoiceCase{"AppNotRunningWholeDisplay", "zoom", {}, {"firefox"}, kTwoDisplays, 9, std::nullopt, 9,
                   CaptureFilter::WholeDisplay}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureTargetChoice, WithoutADisplayTheChoiceFailsEvenWithAWindow) {
  const std::vector<CaptureWindow> windows = {window_of(1, "zoom", "Meeting", {0, 0, 800, 600})};
  const std::vector<std::string> apps = {"zoom"};
  auto target = choose_capture_target("zoom", windows, apps, {}, 1);
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error(), "No display available");
}

TEST(CaptureTargetChoice, DisplayHoldingTakesTheLargerPartAndNoneOffScreen) {
  const auto spanning = window_of(1, "zoom", "", {1500, 0, 1000, 500});  // 420 px left, 580 px right
  EXPECT_EQ(display_holding(spanning, kTwoDisplays)->id, 9u);
  EXPECT_FALSE(display_holding(window_of(2, "zoom", "", {5000, 5000, 10, 10}), kTwoDisplays));
  EXPECT_FALSE(display_holding(std::nullopt, kTwoDisplays));
}

}  // namespace
}  // namespace quil::screen_recorder
