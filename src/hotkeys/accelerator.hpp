// Accelerator texts ("CommandOrControl+Shift+L", "F5"): the two readings
// the hotkey back-ends need, and the normal form the settings store.
//
// - parse_shortcut reads an accelerator the way the global-shortcut service
//   does: modifier words and exactly one key, joined by "+", for an X11 key
//   grab. On this desktop "Command", "Cmd" and "Super" are the Super key and
//   "CommandOrControl" (and its short forms) is Control.
// - parse_accelerator reads it the way the key monitors match raw key
//   events: a (virtual key code, modifier bits) pair from a narrower key
//   table, with the key codes of Apple's ANSI keyboard; raw X11 keys are
//   translated into those codes (keycode_of_keysym) before they are matched.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pal/x11_keys.hpp"

namespace quil::hotkeys {

// Modifier bits of parse_accelerator's pairs; the same values as
// pal::KeyChord's.
inline constexpr uint32_t kShift = pal::kKeyShift;
inline constexpr uint32_t kControl = pal::kKeyControl;
inline constexpr uint32_t kOption = pal::kKeyAlt;
inline constexpr uint32_t kCommand = pal::kKeySuper;
// The modifiers a match compares; lock keys and Fn are ignored.
inline constexpr uint32_t kModifierMask = 0x1E0000;

struct KeyCode {
  uint16_t keycode = 0;
  uint32_t mods = 0;
  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

// Splits at every "+", trims each part and compares it without regard to
// case with the modifier words (CMD, COMMAND, SUPER: Command, the Super
// key; CTRL, CONTROL, COMMANDORCONTROL: Control; ALT, OPT, OPTION; SHIFT);
// the last other part is the key, looked up with key_name_to_keycode.
// Nothing when there is no key, the key is empty or it has no code.
// "CommandOrControl+Shift+L" gives (37, 0x60000); "Ctrl+Enter" gives
// nothing (only "Return" is known).
std::optional<KeyCode> parse_accelerator(std::string_view accelerator);

// Letters, digits, F1 to F20, TAB, SPACE, RETURN and ESCAPE, in any case.
std::optional<uint16_t> key_name_to_keycode(std::string_view name);

// Whether the key code is one of F1 to F20.
bool is_function_key(uint16_t keycode);

// The key code of a raw key's keysym (letters, digits, F1 to F20, Tab,
// space, Return, Escape; the left Super key 55 and the right one 54).
std::optional<uint16_t> keycode_of_keysym(uint32_t keysym);

// The global-shortcut service's reading: errors "the shortcut '<text>' has
// an empty part", "'<key>' is not a key name", "the shortcut '<text>' names
// more than one key ('<a>' and '<b>')", "the shortcut '<text>' names no
// key". Key names: letters (also "KeyA"), digits (also "Digit1"), F1 to
// F24, Enter/Return, Tab, Space, Escape, Backspace, Delete, Insert, Home,
// End, PageUp, PageDown, the arrows, CapsLock, NumLock, ScrollLock,
// PrintScreen, Pause, number-pad keys (Num0, NumAdd, ...), punctuation
// (Minus, Comma, ...) and the Japanese keyboard's 変換, 無変換, かな, 英数 and
// 半角/全角 (also Convert, NonConvert, KanaMode, Eisu, ZenkakuHankaku).
std::expected<pal::KeyChord, std::string> parse_shortcut(std::string_view accelerator);

// Why a chord may not be a system-wide hotkey, as a Japanese sentence for
// the settings page; nullopt when it may. A grab takes its keys from every
// application, so a hotkey is never a key users type or edit with: it holds
// Control, Alt or Super (only F1 to F24 may stand alone or with Shift), and
// it is none of the editing chords Control+C, X, V, Z, Y, A, Insert,
// Backspace, Delete, the arrows, Home and End (with Shift too for C, V, X, Z
// and the moves, which copy and paste in terminals, redo and select).
std::optional<std::string> reserved_key_reason(const pal::KeyChord& chord);

// The accelerator in its stored form, token by token: parts trimmed,
// modifier words in one spelling each ("Cmd", "⌘", "CmdOrCtrl" and the
// like become "CommandOrControl", "Ctrl" "Control", "Option" and "Opt"
// "Alt", "右⌘" "RightCommand"), known key names in the spelling of the key
// table ("l" becomes "L", "return" "Enter"); other parts are kept as
// written, so the parser reports them. "cmd + shift + l" gives
// "CommandOrControl+Shift+L".
std::string normalize_accelerator(std::string_view accelerator);

}  // namespace quil::hotkeys
