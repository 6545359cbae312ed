// Accelerator texts: the key monitors' (key code, modifiers) reading, the
// global-shortcut reading and the stored normal form a rebind produces.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hotkeys/accelerator.hpp"
#include "hotkeys/hotkeys.hpp"
#include "support/scoped_env.hpp"

namespace quil::hotkeys {
namespace {

struct MonitorCase {
  const char* accelerator;
  std::optional<KeyCode> expected;
};

TEST(ParseAccelerator, ReadsKeyCodesAndModifiersAsTheKeyMonitorsMatchThem) {
  const MonitorCase cases[] = {
      // CommandOrControl is Control on this desktop, as for a key grab.
      {"CommandOrControl+Shift+L", KeyCode{37, kControl | kShift}},
      {"Control+Option+K", KeyCode{40, 0xC0000}},
      {"F5", KeyCode{96, 0}},
      {"f5", KeyCode{96, 0}},
      {" cmd + shift + space ", KeyCode{49, 0x120000}},
      {"Command+Control+V", KeyCode{9, 0x140000}},
      // An unknown word is a key name, and a later key replaces it.
      {"CmdOrCtrl+Shift+L", KeyCode{37, 0x20000}},
      {"F20", KeyCode{90, 0}},
      {"Shift+Meta", std::nullopt},
      {"Shift+", std::nullopt},
      {"Ctrl+Enter", std::nullopt},
      {"Command+F21", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_accelerator(c.accelerator), c.expected) << c.accelerator;
  }
}

TEST(ParseAccelerator, FunctionKeysAreExactlyF1ToF20) {
  int function_keys = 0;
  for (uint16_t code = 0; code < 256; ++code) {
    if (is_function_key(code)) ++function_keys;
  }
  EXPECT_EQ(function_keys, 20);
  for (int n = 1; n <= 20; ++n) {
    auto parsed = parse_accelerator("F" + std::to_string(n));
    ASSERT_TRUE(parsed) << n;
    EXPECT_TRUE(is_function_key(parsed->keycode)) << n;
  }
  EXPECT_FALSE(is_function_key(*key_name_to_keycode("L")));
  EXPECT_FALSE(is_function_key(*key_name_to_keycode("RETURN")));
}

struct ShortcutCase {
  const char* accelerator;
  std::expected<pal::KeyChord, std::string> expected;
};

TEST(ParseShortcut, ReadsWhatAKeyGrabNeeds) {
  using pal::KeyChord;
  const ShortcutCase cases[] = {
      {"CmdOrCtrl+Shift+L", KeyChord{pal::kKeyControl | pal::kKeyShift, 'l'}},
      {"Command+Control+V", KeyChord{pal::kKeySuper | pal::kKeyControl, 'v'}},
      {"super+f21", KeyChord{pal::kKeySuper, 0xffd2}},
      {"Ctrl+Enter", KeyChord{pal::kKeyControl, 0xff0d}},
      {"Alt+KeyQ", KeyChord{pal::kKeyAlt, 'q'}},
      {"Control+変換", KeyChord{pal::kKeyControl, 0xff23}},
      {"Shift+無変換", KeyChord{pal::kKeyShift, 0xff22}},
      {"Shift+", std::unexpected("the shortcut 'Shift+' has an empty part")},
      {"Shift+A+B", std::unexpected("the shortcut 'Shift+A+B' names more than one key ('A' and 'B')")},
      {"Control+Shift", std::unexpected("the shortcut 'Control+Shift' names no key")},
      {"⌘⇧L", std::unexpected("'⌘⇧L' is not a key name")},
      {"Command+F25", std::unexpected("'F25' is not a key name")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shortcut(c.accelerator), c.expected) << c.accelerator;
  }
}

struct RebindCase {
  const char* typed;
  // The stored form, or the start of the error.
  std::expected<std::string, std::string> outcome;
};

// Without an X11 session nothing is grabbed: a rebind lands in the fallback
// key monitor's table, or fails when that cannot read it either.
TEST(UpdateHotkey, NormalisesTokenByTokenAndReportsWhatItCannotBind) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  const RebindCase cases[] = {
      {"CmdOrCtrl+Shift+L", "CommandOrControl+Shift+L"},
      {"Cmd+Shift+L", "CommandOrControl+Shift+L"},
      {"CommandOrControl+Shift+L", "CommandOrControl+Shift+L"},
      {"ctrl + SHIFT + l", "Control+Shift+L"},
      {"⌘+Shift+L", "CommandOrControl+Shift+L"},
      {"Control+Option+K", "Control+Alt+K"},
      {"f5", "F5"},
      {"Control+henkan", std::unexpected("Failed to register hotkey 'Control+変換': x11-grab=global shortcuts need an "
                                         "X11 session (DISPLAY is not set), nsevent=NSEvent fallback: cannot parse "
                                         "keycode for 'Control+変換'")},
      {"⌘⇧L", std::unexpected("Invalid hotkey '⌘⇧L' (parsed as '⌘⇧L'): '⌘⇧L' is not a key name")},
      {"Shift+", std::unexpected("Invalid hotkey 'Shift+' (parsed as 'Shift+'): the shortcut 'Shift+' has an empty part")},
      {"F21", std::unexpected("Failed to register hotkey 'F21': x11-grab=global shortcuts need an X11 session "
                              "(DISPLAY is not set), nsevent=NSEvent fallback: cannot parse keycode for 'F21'")},
      {"Ctrl+Enter", std::unexpected("Failed to register hotkey 'Control+Enter': x11-grab=global shortcuts need an "
                                     "X11 session (DISPLAY is not set), nsevent=NSEvent fallback: cannot parse keycode "
                                     "for 'Control+Enter'")},
  };
  for (const auto& c : cases) {
    Hotkeys keys{HotkeyServices{}};
    ASSERT_FALSE(keys.register_hotkeys());  // as on a desktop without X11
    keys.clear_slot_binding("type_mode");  // the cases type its keys, and hands_free's
    keys.clear_slot_binding("hands_free");
    auto updated = keys.update_hotkey("voice_ask", c.typed);
    if (c.outcome) {
      ASSERT_TRUE(updated) << c.typed << ": " << updated.error();
      EXPECT_EQ((*updated)["voice_ask"], *c.outcome) << c.typed;
      EXPECT_EQ(keys.hotkey_config()["voice_ask"], *c.outcome) << c.typed;
    } else {
      ASSERT_FALSE(updated) << c.typed;
      EXPECT_EQ(updated.error().text(), c.outcome.error()) << c.typed;
      // Nothing the user typed stays: the slot keeps its keys.
      EXPECT_EQ(keys.hotkey_config()["voice_ask"], "CommandOrControl+Shift+A") << c.typed;
    }
  }
}

// What a grab would take from every application: keys users type or edit
// with are refused, whatever the slot.
struct ReservedCase {
  const char* typed;
  const char* stored;  // the normal form, in the error or the slot
  enum { Accepted, NeedsModifier, EditKey } outcome;
};

TEST(UpdateHotkey, RefusesKeysUsersTypeOrEditWithAndTakesTheRest) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  constexpr std::string_view kNeedsModifier =
      "Ctrl・Alt・Super のどれかと組み合わせてください。文字・数字・Space・Tab・Enter・Esc などは入力に使うキーなので、"
      "単独や Shift との組み合わせでは登録できません（単独で使えるのは F1〜F24 だけです）";
  constexpr std::string_view kEditKey =
      "コピー・切り取り・貼り付け・取り消し・全選択やカーソル移動など、文字の編集に使うキーなので登録できません";
  const ReservedCase cases[] = {
      {"a", "A", ReservedCase::NeedsModifier},
      {"KeyA", "A", ReservedCase::NeedsModifier},
      {"7", "7", ReservedCase::NeedsModifier},
      {"Space", "Space", ReservedCase::NeedsModifier},
      {"Tab", "Tab", ReservedCase::NeedsModifier},
      {"Return", "Enter", ReservedCase::NeedsModifier},
      {"Esc", "Escape", ReservedCase::NeedsModifier},
      {"Backspace", "Backspace", ReservedCase::NeedsModifier},
      {"変換", "変換", ReservedCase::NeedsModifier},
      {"Shift+A", "Shift+A", ReservedCase::NeedsModifier},
      {"Shift+Tab", "Shift+Tab", ReservedCase::NeedsModifier},
      {"shift+enter", "Shift+Enter", ReservedCase::NeedsModifier},
      {"Ctrl+C", "Control+C", ReservedCase::EditKey},
      {"Ctrl+X", "Control+X", ReservedCase::EditKey},
      {"Cmd+V", "CommandOrControl+V", ReservedCase::EditKey},
      {"Ctrl+Z", "Control+Z", ReservedCase::EditKey},
      {"Ctrl+A", "Control+A", ReservedCase::EditKey},
      {"Ctrl+Y", "Control+Y", ReservedCase::EditKey},
      {"Ctrl+Shift+Z", "Control+Shift+Z", ReservedCase::EditKey},
      {"Ctrl+Shift+C", "Control+Shift+C", ReservedCase::EditKey},
      {"Ctrl+Shift+V", "Control+Shift+V", ReservedCase::EditKey},
      {"Ctrl+Backspace", "Control+Backspace", ReservedCase::EditKey},
      {"Ctrl+Shift+Left", "Control+Shift+Left", ReservedCase::EditKey},
      // A modifier beyond Shift makes any of these a hotkey again.
      {"Ctrl+Shift+A", "Control+Shift+A", ReservedCase::Accepted},
      {"Ctrl+Alt+V", "Control+Alt+V", ReservedCase::Accepted},
      {"Alt+A", "Alt+A", ReservedCase::Accepted},
      {"Super+C", "Super+C", ReservedCase::Accepted},
      {"Control+Alt+Space", "Control+Alt+Space", ReservedCase::Accepted},
      {"Ctrl+Shift+Y", "Control+Shift+Y", ReservedCase::Accepted},
      {"F5", "F5", ReservedCase::Accepted},
      {"Shift+F12", "Shift+F12", ReservedCase::Accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Hotkeys keys{HotkeyServices{}};
    auto updated = keys.update_hotkey("voice_ask", c.typed);
    if (c.outcome == ReservedCase::Accepted) {
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ(keys.hotkey_config()["voice_ask"], c.stored);
      continue;
    }
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), fmt::format("Invalid hotkey '{}' (parsed as '{}'): {}", c.typed, c.stored,
                                           c.outcome == ReservedCase::NeedsModifier ? kNeedsModifier : kEditKey));
    EXPECT_EQ(keys.hotkey_config()["voice_ask"], "CommandOrControl+Shift+A");
    EXPECT_TRUE(keys.fallback_bindings().bindings().empty());
    EXPECT_TRUE(keys.tap_bindings().bindings().empty());
  }
}

// One chord, one slot: the grab would serve only the first of two.
TEST(UpdateHotkey, RefusesKeysAnotherSlotHolds) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  Hotkeys keys{HotkeyServices{}};
  const std::pair<const char*, const char*> taken[] = {
      {"type_mode", "Ctrl+Shift+R"},                          // capture_mode's default
      {"type_mode", "CommandOrControl+Shift+R"},              // the same keys, spelt otherwise
      {"hands_free", "Super+Control+V"},                      // paste_last's, though it never fires
      {"capture_mode", "Control+Option+K"},                   // hands_free's
  };
  const char* owners[] = {"capture_mode", "capture_mode", "paste_last", "hands_free"};
  const OrderedJson before = keys.hotkey_config();
  for (size_t i = 0; i < std::size(taken); ++i) {
    auto refused = keys.update_hotkey(taken[i].first, taken[i].second);
    ASSERT_FALSE(refused) << taken[i].second;
    EXPECT_EQ(refused.error().text(), fmt::format("Hotkey '{}' is already used by {}: "
                                           "ほかのショートカットと同じキーです。別のキーを選んでください",
                                           normalize_accelerator(taken[i].second), owners[i]));
  }
  EXPECT_EQ(keys.hotkey_config(), before);
  EXPECT_TRUE(keys.fallback_bindings().bindings().empty());
  // Its own keys again are no conflict, and keys a slot gave up are free.
  ASSERT_TRUE(keys.update_hotkey("capture_mode", "Control+Shift+R"));
  ASSERT_TRUE(keys.update_hotkey("capture_mode", "Control+Alt+R"));
  auto moved = keys.update_hotkey("type_mode", "Ctrl+Shift+R");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["type_mode"], "Control+Shift+R");
}

TEST(UpdateHotkey, AnInvalidAcceleratorIsReportedBeforeAnUnknownTarget) {
  Hotkeys keys{HotkeyServices{}};
  EXPECT_EQ(keys.update_hotkey("nope", "Shift+").error().text(),
            "Invalid hotkey 'Shift+' (parsed as 'Shift+'): the shortcut 'Shift+' has an empty part");
  EXPECT_EQ(keys.update_hotkey("nope", "F5").error().text(), "Unknown hotkey target: nope");
}

TEST(UpdateHotkey, BareFunctionKeysGoToTheTapAndOthersNever) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  Hotkeys keys{HotkeyServices{}};
  ASSERT_TRUE(keys.update_hotkey("type_mode", "F5"));
  ASSERT_TRUE(keys.update_hotkey("hands_free", "Shift+F5"));
  ASSERT_TRUE(keys.update_hotkey("paste_last", "F6"));
  auto tap = keys.tap_bindings().bindings();
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_EQ(tap[0].action, "type_mode");
  auto fallback = keys.fallback_bindings().bindings();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].action, "hands_free");
  EXPECT_EQ(keys.hotkey_config()["paste_last"], "F6");  // kept, never bound
}

TEST(BindingTable, RegisteringASlotAgainReplacesItInPlace) {
  BindingTable table(BindingTable::Kind::Fallback);
  ASSERT_TRUE(table.add("F1", "type_mode"));
  ASSERT_TRUE(table.add("Control+Option+K", "hands_free"));
  ASSERT_TRUE(table.add("Shift+F2", "type_mode"));
  auto bindings = table.bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].action, "type_mode");
  EXPECT_EQ(bindings[0].accelerator, "Shift+F2");
  table.remove("voice_ask");
  EXPECT_EQ(table.bindings().size(), 2u);
  // A match compares the four modifiers only.
  EXPECT_TRUE(table.match(40, kControl | kOption));
  EXPECT_FALSE(table.match(40, kControl | kOption | kShift));

  BindingTable tap(BindingTable::Kind::EventTap);
  EXPECT_EQ(tap.add("CommandOrControl+Shift+L", "type_mode").error(),
            "cgeventtap: keycode 37 for 'CommandOrControl+Shift+L' is not an F-key (Phase 1 only supports F1..F20)");
  EXPECT_EQ(tap.add("Command+F21", "type_mode").error(), "cgeventtap: cannot parse keycode for 'Command+F21'");
}

}  // namespace
}  // namespace quil::hotkeys
