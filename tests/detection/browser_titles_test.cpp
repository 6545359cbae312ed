// Browser meetings told from window titles: the title table, the browsers'
// window classes, and the titles read from a real X server.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "detection/browser_titles.hpp"
#include "pal/window_titles.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace quil::detection {
namespace {

struct TitleCase {
  std::string title;
  std::optional<std::string> service;
};

class TitleTable : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleTable, NamesTheServiceOfAMeetingPage) {
  EXPECT_EQ(meeting_service_of_title(GetParam().title), GetParam().service) << GetParam().title;
}

INSTANTIATE_TEST_SUITE_P(
    Titles, TitleTable,
    ::testing::Values(TitleCase{"Meet - abc-defg-hij - Google Chrome", "Google Meet"},
                      TitleCase{"Meet – 定例ミーティング — Mozilla Firefox", "Google Meet"},
                      // Meet's landing page and a page about meetings are no meeting.
                      TitleCase{"Google Meet - Google Chrome", std::nullopt},
                      TitleCase{"How to Meet - Wikipedia - Google Chrome", std::nullopt},
                      TitleCase{"Zoom Meeting - Google Chrome", "Zoom"},
                      TitleCase{"Zoom Webinar - Microsoft\u200b Edge", "Zoom"},
                      TitleCase{"Zoom - Download Center - Google Chrome", std::nullopt},
                      TitleCase{"Meeting with Sales | Microsoft Teams - Google Chrome", "Microsoft Teams"},
                      TitleCase{"会議 | Microsoft Teams - Brave", "Microsoft Teams"},
                      // Teams' chat is no meeting.
                      TitleCase{"Chat | Microsoft Teams - Google Chrome", std::nullopt},
                      TitleCase{"Huddle: #design - Acme - Slack - Google Chrome", "Slack Huddle"},
                      TitleCase{"#design - Acme - Slack - Google Chrome", std::nullopt},
                      // Titles compare case-sensitively.
                      TitleCase{"zoom meeting notes.txt - gedit", std::nullopt}));

TEST(BrowserWindows, OnlyTheScannedBrowsersWindowsCountAndNeverOurOwn) {
  const uint32_t own = 4242;
  const std::vector<pal::TopWindow> windows = {
      {"Meet - abc-defg-hij", "quil", own},                  // ours: a meeting titled like one
      {"Zoom Meeting", "zoom", 700},                          // the desktop client, not a browser
      {"Inbox - Google Chrome", "Google-chrome", 701},
      {"Meet - abc-defg-hij - Chromium", "Chromium", 702},
  };
  EXPECT_EQ(browser_meeting("Chrome", windows, own), "Google Meet");
  EXPECT_EQ(browser_meeting("Firefox", windows, own), std::nullopt);
  EXPECT_EQ(browser_meeting("Chrome", std::span(windows).first(3), own), std::nullopt);
}

// A private X server where the test plays the window manager: it makes two
// windows and lists them in _NET_CLIENT_LIST, as a window manager does.
TEST(X11WindowTitles, AWindowTitledLikeAMeetingPageIsFound) {
  if (!quil::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
  quil::testing::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  quil::testing::ScopedEnv env;
  env.set("DISPLAY", server.display());

  xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  };
  auto make_window = [&](const std::string& title, std::string_view wm_class, uint32_t pid) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    return w;
  };
  using namespace std::string_view_literals;
  const xcb_window_t mail = make_window("受信トレイ - Google Chrome", "google-chrome\0Google-chrome\0"sv, 701);
  const xcb_window_t meet = make_window("Meet - abc-defg-hij - Google Chrome", "google-chrome\0Google-chrome\0"sv, 701);
  const xcb_window_t clients[] = {mail, meet};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, 2, clients);
  xcb_flush(c);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has it all

  auto windows = pal::list_top_windows();
  ASSERT_TRUE(windows.has_value());
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0], (pal::TopWindow{"受信トレイ - Google Chrome", "Google-chrome", 701}));
  EXPECT_EQ(browser_meeting("Chrome", *windows, static_cast<uint32_t>(::getpid())), "Google Meet");
  xcb_disconnect(c);

  // Without an X11 display (Wayland without X11) there is nothing to read.
  env.unset("DISPLAY");
  EXPECT_EQ(pal::list_top_windows(), std::nullopt);
}

}  // namespace
}  // namespace quil::detection
