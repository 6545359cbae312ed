#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "support/log_capture.hpp"

namespace quil::shell::test {
namespace {

using namespace std::chrono_literals;
using quil::testing::LogCapture;

// A window whose operations fail with the texts given.
class FailingWindow : public FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  std::optional<std::string> show_error, hover_error, monitor_error;
  bool reports_no_current_monitor = false;
  std::expected<std::optional<Monitor>, std::string> current_monitor() override {
    if (monitor_error) return std::unexpected(*monitor_error);
    if (reports_no_current_monitor) return std::nullopt;
    return FakeWindow::current_monitor();
  }
  std::expected<void, std::string> show() override {
    if (show_error) return std::unexpected(*show_error);
    return FakeWindow::show();
  }
  std::expected<void, std::string> enable_hover_without_focus() override {
    if (hover_error) return std::unexpected(*hover_error);
    return FakeWindow::enable_hover_without_focus();
  }
};

const WindowEntry& table_entry(std::string_view label) {
  for (const auto& s : window_table()) {
    if (s.label == label) return s;
  }
  throw std::logic_error("no such window");
}

class WindowCommandsTest : public ShellTest {
 protected:
  LogCapture logs_{"quil::shell"};
};

TEST(FloatingBarPlacement, SizeAndPositionByModeAndMonitor) {
  struct Case {
    Monitor monitor;
    std::string mode;
    BarSize size;
    BarPosition pos;
  };
  const Case cases[] = {
      {{2880, 1800, 2}, "bar", {360, 48}, {540, 844}},
      {{2880, 1800, 2}, "subtitle", {680, 160}, {380, 732}},
      {{2880, 1800, 2}, "Subtitle", {360, 48}, {540, 844}},
      {{2880, 1800, 2}, "mini", {360, 48}, {540, 844}},
      {{1365, 768, 1}, "bar", {360, 48}, {503, 712}},        // 502.5 rounds away from zero
      {{2560, 1440, 1.5}, "bar", {360, 48}, {673, 904}},     // 673.33 rounds down
      {{300, 40, 1}, "bar", {360, 48}, {-30, -16}},          // -30 exactly; y stays whole
      {{301, 40, 1}, "bar", {360, 48}, {-30, -16}},          // -29.5 rounds away from zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " on " + std::to_string(c.monitor.width));
    BarSize size = floating_bar_size(c.mode);
    EXPECT_EQ(size.width, c.size.width);
    EXPECT_EQ(size.height, c.size.height);
    BarPosition pos = floating_bar_position(c.monitor, size);
    EXPECT_EQ(pos.x, c.pos.x);
    EXPECT_EQ(pos.y, c.pos.y);
  }
}

TEST_F(WindowCommandsTest, ShowPlacesTheBarAndSendsItTheModeUnchanged) {
  struct Case {
    const char* cmd;
    nlohmann::json args;
    std::string mode;
    double width, height, x, y;
  };
  const Case cases[] = {
      {"show_floating_bar", nlohmann::json::object(), "bar", 360, 48, 540, 844},
      {"show_floating_window", {{"mode", "subtitle"}}, "subtitle", 680, 160, 380, 732},
      {"show_floating_window", {{"mode", "Subtitle"}}, "Subtitle", 360, 48, 540, 844},
      {"show_floating_window", {{"mode", "字幕"}}, "字幕", 360, 48, 540, 844},
  };
  window("floating-bar").set_monitor(Monitor{2880, 1800, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    size_t events_before = events().size();
    auto answer = call(c.cmd, c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    auto bar = window("floating-bar").snapshot();
    EXPECT_TRUE(bar.visible);
    EXPECT_EQ(bar.width, c.width);
    EXPECT_EQ(bar.height, c.height);
    EXPECT_EQ(bar.x, c.x);
    EXPECT_EQ(bar.y, c.y);
    auto sent = events();
    ASSERT_EQ(sent.size(), events_before + 1);
    EXPECT_EQ(sent.back(), (PageEvent{"floating-bar", "floating://set-mode", nlohmann::json(c.mode).dump()}));
  }
  EXPECT_TRUE(logs_.has("info floating-window(bar) → screen 1440x900 scale=2 size=(360,48) pos=(540,844)"));
  EXPECT_TRUE(logs_.has("info floating-window(subtitle) → screen 1440x900 scale=2 size=(680,160) pos=(380,732)"));
}

TEST_F(WindowCommandsTest, LogLineUsesTheShortestNumberForms) {
  window("floating-bar").set_monitor(Monitor{2560, 1440, 1.5});
  ASSERT_TRUE(call("show_floating_bar"));
  EXPECT_TRUE(
      logs_.has("info floating-window(bar) → screen 1706.6666666666667x960 scale=1.5 size=(360,48) pos=(673,904)"))
      << logs_.text();
}

TEST_F(WindowCommandsTest, ModeIsRequired) {
  auto answer = call("show_floating_window");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            "invalid args `mode` for command `show_floating_window`: command show_floating_window missing required key "
            "mode");
  EXPECT_FALSE(window("floating-bar").snapshot().visible);
}

TEST_F(WindowCommandsTest, FailedShowSendsNoMode) {
  auto failing = std::make_shared<FailingWindow>(table_entry("floating-bar"));
  failing->show_error = "window is gone";
  App app;
  app.add_window(failing);
  std::vector<std::string> sent;
  app.add_page_sink([&](const std::string&, const std::string& event, const std::string&) { sent.push_back(event); });
  auto shown = show_floating_window_impl(app, "bar");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "window is gone");
  EXPECT_TRUE(sent.empty());
}

TEST(FloatingBarMonitor, CurrentMonitorElsePrimaryElseError) {
  App app;
  auto bar = std::make_shared<FailingWindow>(table_entry("floating-bar"));
  app.add_window(bar);
  bar->set_monitor(Monitor{2880, 1800, 2});
  bar->reports_no_current_monitor = true;
  ASSERT_TRUE(show_floating_window_impl(app, "bar"));
  EXPECT_EQ(bar->snapshot().x, 540);
  EXPECT_EQ(bar->snapshot().y, 844);

  bar->set_monitor(std::nullopt);
  EXPECT_EQ(show_floating_window_impl(app, "bar").error(), "no monitor found");
  bar->monitor_error = "display connection lost";
  EXPECT_EQ(show_floating_window_impl(app, "bar").error(), "display connection lost");
}

TEST(WindowCommandsWithoutBar, ShowFailsAndHideSucceeds) {
  App app;
  for (const auto& s : window_table()) {
    if (s.label != "floating-bar") app.add_window(std::make_shared<FakeWindow>(s));
  }
  auto front = std::make_shared<pal::FakeActiveWindow>("Firefox");
  auto platform = std::make_shared<pal::Platform>(pal::fake_platform());
  platform->active_window = front;
  app.manage(platform);
  register_commands(app.commands());
  LogCapture logs("quil::shell");
  auto run = [&](const std::string& cmd, nlohmann::json args) {
    Reply answer;
    app.dispatch(cmd, std::move(args), [&](Reply r) { answer = std::move(r); });
    return answer;
  };
  for (auto [cmd, args] : {std::pair{"show_floating_bar", nlohmann::json::object()},
                           std::pair{"show_floating_window", nlohmann::json{{"mode", "subtitle"}}}}) {
    auto answer = run(cmd, args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "floating-bar window not found");
  }
  auto hidden = run("hide_floating_bar", nlohmann::json::object());
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_TRUE(hidden->is_null());
  EXPECT_FALSE(logs.contains("floating-bar hidden"));
  EXPECT_TRUE(front->activations().empty());
}

TEST_F(WindowCommandsTest, ShowHandsTheFrontBackToAnotherApplication) {
  struct Case {
    std::string front;
    bool reactivated;
  };
  const Case cases[] = {{"Firefox", true}, {"Quil", false}, {"quil", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front);
    front_ = std::make_shared<pal::FakeActiveWindow>(c.front);
    platform_->active_window = front_;
    size_t sleeps_before = sleeps().size();
    ASSERT_TRUE(call("show_floating_bar"));
    app_.wait_idle();  // the front is handed back from the background
    if (c.reactivated) {
      EXPECT_EQ(front_->activations(), std::vector<std::string>{c.front});
      EXPECT_EQ(sleeps().size(), sleeps_before + 1);
      EXPECT_EQ(sleeps().back(), 50ms);
      EXPECT_TRUE(logs_.has("info floating-window: re-activated '" + c.front + "' after show"));
    } else {
      EXPECT_TRUE(front_->activations().empty());
      EXPECT_EQ(sleeps().size(), sleeps_before);
    }
  }
  EXPECT_FALSE(logs_.contains("re-activated 'Quil'"));
}

TEST_F(WindowCommandsTest, HideHandsTheFrontBackOnlyWhenQuilKeptIt) {
  struct Case {
    std::string front, recorded;
    bool reactivated;
  };
  const Case cases[] = {
      {"Quil", "Slack", true},    {" quil\n", "Slack", true}, {"Quil", "", false},
      {"Quil", "QUIL", false},    {"Firefox", "Slack", false}, {"", "Slack", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front + " / " + c.recorded);
    front_ = std::make_shared<pal::FakeActiveWindow>(c.front);
    platform_->active_window = front_;
    front_record_->set(c.recorded);
    ASSERT_TRUE(window("floating-bar").show());
    size_t sleeps_before = sleeps().size();

    auto answer = call("hide_floating_bar");
    ASSERT_TRUE(answer) << answer.error();
    app_.wait_idle();  // the front is handed back from the background
    EXPECT_TRUE(answer->is_null());
    EXPECT_FALSE(window("floating-bar").snapshot().visible);
    EXPECT_EQ(sleeps().size(), sleeps_before + 1);
    EXPECT_EQ(sleeps().back(), 50ms);
    if (c.reactivated) {
      EXPECT_EQ(front_->activations(), std::vector<std::string>{c.recorded});
      EXPECT_TRUE(logs_.has("info hide_floating_bar: re-activated '" + c.recorded + "' (Quil had stolen focus)"));
    } else {
      EXPECT_TRUE(front_->activations().empty());
    }
  }
  EXPECT_TRUE(logs_.has("info floating-bar hidden"));
}

// The bar's commands run on the main thread; the 50 ms the window manager
// is given before the front is handed back must not freeze every window.
TEST_F(WindowCommandsTest, ShowingAndHidingTheBarNeverSleepOnTheMainThread) {
  std::mutex mutex;
  std::vector<std::thread::id> sleepers;
  platform_->sleep = [&](std::chrono::milliseconds) {
    std::lock_guard lock(mutex);
    sleepers.push_back(std::this_thread::get_id());
  };
  // This thread is the main thread, and work posted there runs in place.
  app_.set_main_executor([](std::function<void()> f) { f(); }, std::this_thread::get_id());
  front_ = std::make_shared<pal::FakeActiveWindow>("Quil");
  platform_->active_window = front_;
  front_record_->set("Slack");
  for (const char* cmd : {"show_floating_bar", "hide_floating_bar"}) {
    SCOPED_TRACE(cmd);
    front_->set_name(std::string(cmd) == "show_floating_bar" ? "Firefox" : "Quil");
    ASSERT_TRUE(call(cmd));
    app_.wait_idle();
  }
  app_.set_main_executor({}, std::thread::id{});
  ASSERT_EQ(sleepers.size(), 2u);
  for (auto id : sleepers) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(front_->activations(), (std::vector<std::string>{"Firefox", "Slack"}));
}

TEST_F(WindowCommandsTest, TogglePauseAlwaysAnswersFalse) {
  for (int i = 0; i < 2; ++i) {
    auto answer = call("toggle_pause");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, OrderedJson(false));
  }
  EXPECT_TRUE(logs_.has("info toggle_pause called (stub)"));
  EXPECT_TRUE(events().empty());
}

TEST_F(WindowCommandsTest, OpenSettingsShowsMainAndNavigatesEveryWindow) {
  auto& main = window("main");
  ASSERT_TRUE(main.hide());
  auto answer = call("open_settings");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(main.snapshot().visible);
  EXPECT_TRUE(main.snapshot().focused);
  EXPECT_EQ(events(), (std::vector<PageEvent>{{"", "navigate", "\"settings\""}}));

  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(call("open_main_window"));
  EXPECT_TRUE(main.snapshot().visible);
  EXPECT_TRUE(main.snapshot().focused);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(WindowCommandsTest, TheRecordingPanelIsShownAndHiddenForItsPage) {
  auto& panel = window("recording-panel");
  auto shown = call("show_recording_panel");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_FALSE(shown->is_null()) << "null would tell the page the panel is switched off";
  EXPECT_TRUE(panel.snapshot().visible);
  auto hidden = call("hide_recording_panel");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_FALSE(panel.snapshot().visible);
}

TEST(WindowCommandsWithoutPanel, HideStillSucceedsAndShowNamesTheMissingWindow) {
  App app;
  register_commands(app.commands());
  Reply hidden;
  app.dispatch("hide_recording_panel", nlohmann::json::object(), [&](Reply r) { hidden = std::move(r); });
  EXPECT_TRUE(hidden) << hidden.error();
  Reply shown;
  app.dispatch("show_recording_panel", nlohmann::json::object(), [&](Reply r) { shown = std::move(r); });
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), "recording-panel window not found");
}

TEST(WindowCommandsWithoutMain, OpenSettingsStillNavigates) {
  App app;
  register_commands(app.commands());
  std::vector<PageEvent> sent;
  app.add_page_sink([&](const std::string& target, const std::string& event, const std::string& payload) {
    sent.push_back({target, event, payload});
  });
  for (const char* cmd : {"open_main_window", "open_settings"}) {
    Reply answer;
    app.dispatch(cmd, nlohmann::json::object(), [&](Reply r) { answer = std::move(r); });
    ASSERT_TRUE(answer) << cmd << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  EXPECT_EQ(sent, (std::vector<PageEvent>{{"", "navigate", "\"settings\""}}));
}

TEST_F(WindowCommandsTest, KeyboardSettingsLauncherAndItsError) {
  auto answer = call("open_system_keyboard_settings");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(launches(), std::vector<std::string>{"keyboard settings"});

  launcher_->fail_with("failed to open keyboard settings: No such file or directory");
  answer = call("open_system_keyboard_settings");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "failed to open keyboard settings: No such file or directory");
}

TEST(FloatingWindowsSetUp, HoverIsEnabledOnBothFloatingWindows) {
  App app;
  auto bar = std::make_shared<FakeWindow>(table_entry("floating-bar"));
  auto panel = std::make_shared<FailingWindow>(table_entry("recording-panel"));
  panel->hover_error = "no native window";
  auto main = std::make_shared<FakeWindow>(table_entry("main"));
  for (auto w : std::vector<std::shared_ptr<Window>>{main, bar, panel}) app.add_window(w);
  LogCapture logs("quil::shell");
  prepare_floating_windows(app);
  EXPECT_TRUE(bar->snapshot().hover);
  EXPECT_FALSE(main->snapshot().hover);
  EXPECT_TRUE(logs.has("info floating-bar: acceptsMouseMovedEvents enabled"));
  EXPECT_TRUE(logs.has("warning recording-panel: enable_hover_without_focus failed: no native window"));

  App empty;
  prepare_floating_windows(empty);  // missing windows are passed over
}

}  // namespace
}  // namespace quil::shell::test
