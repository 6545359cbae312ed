#include "pal/launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quil::pal {
namespace {

TEST(KeyboardSettingsPrograms, TheRunningDesktopComesFirst) {
  auto first = [](std::string_view desktop) { return keyboard_settings_commands(desktop).front(); };
  using Argv = std::vector<std::string>;
  EXPECT_EQ(first(""), (Argv{"gnome-control-center", "keyboard"}));
  EXPECT_EQ(first("ubuntu:GNOME"), (Argv{"gnome-control-center", "keyboard"}));
  EXPECT_EQ(first("KDE"), (Argv{"systemsettings", "kcm_keyboard"}));
  EXPECT_EQ(first("XFCE"), (Argv{"xfce4-keyboard-settings"}));
  EXPECT_EQ(first("X-Cinnamon"), (Argv{"cinnamon-settings", "keyboard"}));
  // Every desktop's program remains a fallback, each tried once.
  auto all = keyboard_settings_commands("KDE");
  EXPECT_EQ(all.size(), keyboard_settings_commands("").size());
  EXPECT_EQ(std::count(all.begin(), all.end(), Argv{"gnome-control-center", "keyboard"}), 1);
}

TEST(KeyboardSettingsPrograms, NoSettingsProgramGivesTheSystemError) {
  quil::testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  auto launched = launch_keyboard_settings();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "failed to open keyboard settings: No such file or directory");
}

TEST(HeadlessLauncher, StartsNothingAndSaysSo) {
  quil::testing::LogCapture logs("quil::shell");
  auto launcher = make_headless_launcher();
  EXPECT_TRUE(launcher->open_link("MailTo:someone@example.com?subject=secret"));
  EXPECT_TRUE(launcher->open_keyboard_settings());
  EXPECT_TRUE(logs.has("info headless: mailto link not opened"));
  EXPECT_TRUE(logs.has("info headless: keyboard settings not opened"));
  EXPECT_FALSE(logs.contains("someone@example.com"));  // the link itself is never logged
}

}  // namespace
}  // namespace quil::pal
