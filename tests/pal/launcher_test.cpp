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

TEST(SoundSettingsPrograms, TheRunningDesktopComesFirstAndTheMixerServesAnyOther) {
  using Argv = std::vector<std::string>;
  const std::pair<std::string_view, Argv> cases[] = {
      {"ubuntu:GNOME", {"gnome-control-center", "sound"}},
      {"KDE", {"systemsettings", "kcm_pulseaudio"}},
      {"X-Cinnamon", {"cinnamon-settings", "sound"}},
      {"XFCE", {"gnome-control-center", "sound"}},  // none of its own: the list's order
  };
  for (const auto& [desktop, first] : cases) EXPECT_EQ(sound_settings_commands(desktop).front(), first) << desktop;
  auto all = sound_settings_commands("KDE");
  EXPECT_EQ(all.size(), sound_settings_commands("").size());
  EXPECT_EQ(all.back(), (Argv{"pavucontrol"}));
}

TEST(SettingsPrograms, NoSettingsProgramGivesTheSystemError) {
  quil::testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  auto keyboard = launch_keyboard_settings();
  ASSERT_FALSE(keyboard);
  EXPECT_EQ(keyboard.error(), "failed to open keyboard settings: No such file or directory");
  auto sound = launch_sound_settings();
  ASSERT_FALSE(sound);
  EXPECT_EQ(sound.error(), "failed to open mic settings: No such file or directory");
}

TEST(HeadlessLauncher, StartsNothingAndSaysSo) {
  quil::testing::LogCapture logs("quil::shell");
  auto launcher = make_headless_launcher();
  EXPECT_TRUE(launcher->open_link("MailTo:someone@example.com?subject=secret"));
  EXPECT_TRUE(launcher->open_keyboard_settings());
  EXPECT_TRUE(launcher->open_sound_settings());
  EXPECT_TRUE(logs.has("info headless: mailto link not opened"));
  EXPECT_TRUE(logs.has("info headless: keyboard settings not opened"));
  EXPECT_TRUE(logs.has("info headless: sound settings not opened"));
  EXPECT_FALSE(logs.contains("someone@example.com"));  // the link itself is never logged
}

}  // namespace
}  // namespace quil::pal
