// The hotkeys commands' refusals reach the page with their kind, through
// the application's dispatcher on a desktop without X11: the settings page
// tells keys no back-end takes from keys that are wrong by it.
#include <gtest/gtest.h>

#include "hotkeys/commands.hpp"
#include "hotkeys/hotkeys.hpp"
#include "hotkeys/paste.hpp"
#include "support/refusal_kinds.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::hotkeys {
namespace {

TEST(HotkeyRefusalKinds, EachRefusalCarriesItsKind) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  testing::TempDir dir;
  shell::App app;
  auto& store = app.manage_new<db::DbState>(testing::open_store(dir.path()));
  HotkeyServices services;
  services.db = &store;
  auto& keys = app.manage_new<Hotkeys>(std::move(services));
  ASSERT_FALSE(keys.register_hotkeys());  // no X11 session: no key grab
  register_commands(app.commands());

  quil::testing::expect_refusal_kinds(
      app, {
               // Only a key grab reads Enter, and none can be made.
               {"keys no back-end takes", "update_hotkey", {{"target", "voice_ask"}, {"accelerator", "Ctrl+Enter"}},
                ErrorKind::Conflict},
               {"keys another slot has", "update_hotkey",
                {{"target", "voice_ask"}, {"accelerator", "CommandOrControl+Shift+L"}}, ErrorKind::Conflict},
               {"no key named", "update_hotkey", {{"target", "voice_ask"}, {"accelerator", "Shift+"}},
                ErrorKind::InvalidInput},
               {"an unknown slot", "update_hotkey", {{"target", "no_slot"}, {"accelerator", "Ctrl+Alt+J"}},
                ErrorKind::InvalidInput},
               {"a hold side not offered", "set_cmd_hold_side", {{"side", "middle"}}, ErrorKind::InvalidInput},
               {"a hold action not offered", "set_cmd_hold_binding", {{"side", "left"}, {"action", "paste"}},
                ErrorKind::InvalidInput},
               {"a hold side not offered, with its action", "set_cmd_hold_binding",
                {{"side", "middle"}, {"action", "type_mode"}}, ErrorKind::InvalidInput},
           });
  // None of the refusals changed a slot.
  EXPECT_EQ(keys.hotkey_config()["voice_ask"], "CommandOrControl+Shift+A");
  EXPECT_EQ(keys.cmd_hold_binding(), (OrderedJson{{"action", "type_mode"}, {"side", "off"}}));
}

TEST(HotkeyRefusalKinds, PastingOnADesktopWithoutX11IsAPartThisStartHasNot) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  shell::App app;
  app.manage_new<Paster>();
  register_commands(app.commands());
  quil::testing::expect_refusal_kinds(
      app, {{"no clipboard to paste through", "paste_text", {{"text", "貼り付け"}}, ErrorKind::NotConfigured, "unavailable"}});
}

}  // namespace
}  // namespace quil::hotkeys
