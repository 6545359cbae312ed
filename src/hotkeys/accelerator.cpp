#include "hotkeys/accelerator.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "util/white_space.hpp"

namespace quil::hotkeys {
namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    parts.push_back(util::trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

// ---- the key monitors' table (Apple ANSI virtual key codes)

constexpr std::array<uint16_t, 26> kLetterCodes = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                   45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
constexpr std::array<uint16_t, 10> kDigitCodes = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::array<uint16_t, 20> kFunctionCodes = {122, 120, 99,  118, 96,  97,  98,  100, 101, 109,
                                                     103, 111, 105, 107, 113, 106, 64,  79,  80,  90};
constexpr uint64_t kFunctionKeyBits = 0x0542AEBF04018001ull;

uint32_t monitor_modifier(const std::string& upper) {
  if (upper == "CMD" || upper == "COMMAND" || upper == "SUPER") return kCommand;
  // On this desktop the key of "CommandOrControl" is Control, as for a grab.
  if (upper == "CTRL" || upper == "CONTROL" || upper == "COMMANDORCONTROL") return kControl;
  if (upper == "ALT" || upper == "OPT" || upper == "OPTION") return kOption;
  if (upper == "SHIFT") return kShift;
  return 0;
}

// ---- the global-shortcut service's reading

enum class Word { Shift, Control, Alt, Super, CommandOrControl, RightCommand };

std::optional<Word> shortcut_modifier(std::string_view part) {
  if (part == "⌘") return Word::CommandOrControl;
  if (part == "右⌘") return Word::RightCommand;
  const std::string upper = upper_ascii(part);
  if (upper == "SHIFT") return Word::Shift;
  if (upper == "CTRL" || upper == "CONTROL") return Word::Control;
  if (upper == "ALT" || upper == "OPTION" || upper == "OPT") return Word::Alt;
  if (upper == "SUPER" || upper == "COMMAND") return Word::Super;
  if (upper == "CMD" || upper == "COMMANDORCONTROL" || upper == "CMDORCTRL" || upper == "COMMANDORCTRL" ||
      upper == "CMDORCONTROL") {
    return Word::CommandOrControl;
  }
  return std::nullopt;
}

std::string_view word_text(Word word) {
  switch (word) {
    case Word::Shift: return "Shift";
    case Word::Control: return "Control";
    case Word::Alt: return "Alt";
    case Word::Super: return "Super";
    case Word::CommandOrControl: return "CommandOrControl";
    case Word::RightCommand: return "RightCommand";
  }
  return {};
}

struct NamedKey {
  std::string_view name;  // the stored spelling
  uint32_t keysym;
  std::array<std::string_view, 3> aliases;
};

// Keys beyond letters, digits and function keys.
constexpr NamedKey kNamedKeys[] = {
    {"Enter", 0xff0d, {"Return"}},
    {"Tab", 0xff09, {}},
    {"Space", 0x20, {}},
    {"Escape", 0xff1b, {"Esc"}},
    {"Backspace", 0xff08, {}},
    {"Delete", 0xffff, {"Del"}},
    {"Insert", 0xff63, {}},
    {"Home", 0xff50, {}},
    {"End", 0xff57, {}},
    {"PageUp", 0xff55, {}},
    {"PageDown", 0xff56, {}},
    {"Up", 0xff52, {"ArrowUp"}},
    {"Down", 0xff54, {"ArrowDown"}},
    {"Left", 0xff51, {"ArrowLeft"}},
    {"Right", 0xff53, {"ArrowRight"}},
    {"CapsLock", 0xffe5, {}},
    {"NumLock", 0xff7f, {}},
    {"ScrollLock", 0xff14, {}},
    {"PrintScreen", 0xff61, {}},
    {"Pause", 0xff13, {}},
    {"NumAdd", 0xffab, {"NumpadAdd"}},
    {"NumSubtract", 0xffad, {"NumpadSubtract"}},
    {"NumMultiply", 0xffaa, {"NumpadMultiply"}},
    {"NumDivide", 0xffaf, {"NumpadDivide"}},
    {"NumDecimal", 0xffae, {"NumpadDecimal"}},
    {"NumEnter", 0xff8d, {"NumpadEnter"}},
    {"Minus", 0x2d, {"-"}},
    {"Equal", 0x3d, {"="}},
    {"Comma", 0x2c, {","}},
    {"Period", 0x2e, {"."}},
    {"Slash", 0x2f, {"/"}},
    {"Semicolon", 0x3b, {";"}},
    {"Quote", 0x27, {"'"}},
    {"Backquote", 0x60, {"`"}},
    {"BracketLeft", 0x5b, {"["}},
    {"BracketRight", 0x5d, {"]"}},
    {"Backslash", 0x5c, {"\\"}},
    // The Japanese keyboard's own keys.
    {"変換", 0xff23, {"Convert", "Henkan"}},
    {"無変換", 0xff22, {"NonConvert", "Muhenkan"}},
    {"かな", 0xff27, {"KanaMode", "カナ"}},
    {"英数", 0xff30, {"Eisu"}},
    {"半角/全角", 0xff2a, {"ZenkakuHankaku", "全角"}},
};

struct ShortcutKey {
  std::string name;  // the stored spelling
  uint32_t keysym = 0;
};

std::optional<ShortcutKey> shortcut_key(std::string_view part) {
  const std::string upper = upper_ascii(part);
  std::string_view key = upper;
  if (key.size() == 4 && key.starts_with("KEY")) key.remove_prefix(3);
  if (key.size() == 6 && key.starts_with("DIGIT")) key.remove_prefix(5);
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
    return ShortcutKey{std::string(key), static_cast<uint32_t>(key[0] - 'A' + 'a')};
  }
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return ShortcutKey{std::string(key), static_cast<uint32_t>(key[0])};
  for (std::string_view pad : {"NUM", "NUMPAD"}) {
    if (key.size() == pad.size() + 1 && key.starts_with(pad) && key.back() >= '0' && key.back() <= '9') {
      return ShortcutKey{fmt::format("Num{}", key.back()), static_cast<uint32_t>(0xffb0 + (key.back() - '0'))};
    }
  }
  if (key.size() >= 2 && key[0] == 'F' && key.substr(1).find_first_not_of("0123456789") == std::string_view::npos &&
      key.size() <= 3) {
    int n = std::stoi(std::string(key.substr(1)));
    if (n >= 1 && n <= 24) return ShortcutKey{fmt::format("F{}", n), static_cast<uint32_t>(0xffbe + n - 1)};
  }
  for (const NamedKey& named : kNamedKeys) {
    if (upper == upper_ascii(named.name)) return ShortcutKey{std::string(named.name), named.keysym};
    for (std::string_view alias : named.aliases) {
      if (!alias.empty() && upper == upper_ascii(alias)) return ShortcutKey{std::string(named.name), named.keysym};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> key_name_to_keycode(std::string_view name) {
  const std::string upper = upper_ascii(name);
  if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z') return kLetterCodes[upper[0] - 'A'];
  if (upper.size() == 1 && upper[0] >= '0' && upper[0] <= '9') return kDigitCodes[upper[0] - '0'];
  if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F' &&
      upper.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::stoi(upper.substr(1));
    if (n >= 1 && n <= 20 && upper[1] != '0') return kFunctionCodes[n - 1];
  }
  if (upper == "TAB") return 48;
  if (upper == "SPACE") return 49;
  if (upper == "RETURN") return 36;
  if (upper == "ESCAPE") return 53;
  return std::nullopt;
}

std::optional<KeyCode> parse_accelerator(std::string_view accelerator) {
  uint32_t mods = 0;
  std::optional<std::string_view> key;
  for (std::string_view part : split_plus(accelerator)) {
    if (uint32_t bit = monitor_modifier(upper_ascii(part))) {
      mods |= bit;
    } else {
      key = part;
    }
  }
  if (!key || key->empty()) return std::nullopt;
  auto code = key_name_to_keycode(*key);
  if (!code) return std::nullopt;
  return KeyCode{*code, mods};
}

bool is_function_key(uint16_t keycode) {
  if (keycode < 64) return false;
  const unsigned offset = keycode - 64u;
  return offset <= 58 && ((kFunctionKeyBits >> offset) & 1u) != 0;
}

std::optional<uint16_t> keycode_of_keysym(uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z') return kLetterCodes[keysym - 'a'];
  if (keysym >= 'A' && keysym <= 'Z') return kLetterCodes[keysym - 'A'];
  if (keysym >= '0' && keysym <= '9') return kDigitCodes[keysym - '0'];
  if (keysym >= 0xffbe && keysym < 0xffbe + 20) return kFunctionCodes[keysym - 0xffbe];
  switch (keysym) {
    case 0xff09: return 48;  // Tab
    case 0x20: return 49;    // space
    case 0xff0d: return 36;  // Return
    case 0xff1b: return 53;  // Escape
    case 0xffeb: return 55;  // Super_L
    case 0xffec: return 54;  // Super_R
    default: return std::nullopt;
  }
}

std::expected<pal::KeyChord, std::string> parse_shortcut(std::string_view accelerator) {
  pal::KeyChord chord;
  std::optional<ShortcutKey> key;
  for (std::string_view part : split_plus(accelerator)) {
    if (part.empty()) return std::unexpected(fmt::format("the shortcut '{}' has an empty part", accelerator));
    if (auto word = shortcut_modifier(part)) {
      switch (*word) {
        case Word::Shift: chord.mods |= pal::kKeyShift; break;
        case Word::Control:
        case Word::CommandOrControl: chord.mods |= pal::kKeyControl; break;
        case Word::Alt: chord.mods |= pal::kKeyAlt; break;
        case Word::Super: chord.mods |= pal::kKeySuper; break;
        case Word::RightCommand: return std::unexpected(fmt::format("'{}' is not a key name", part));
      }
      continue;
    }
    auto found = shortcut_key(part);
    if (!found) return std::unexpected(fmt::format("'{}' is not a key name", part));
    if (key) {
      return std::unexpected(
          fmt::format("the shortcut '{}' names more than one key ('{}' and '{}')", accelerator, key->name, found->name));
    }
    key = std::move(found);
  }
  if (!key) return std::unexpected(fmt::format("the shortcut '{}' names no key", accelerator));
  chord.keysym = key->keysym;
  return chord;
}

namespace {

constexpr uint32_t kReservedF1Keysym = 0xffbe;
constexpr uint32_t kReservedF24Keysym = 0xffbe + 23;

// Control's editing chords, by keysym: with Control alone, and whether
// Control+Shift edits too.
struct ReservedEditChord {
  uint32_t keysym;
  bool with_shift;
};
constexpr ReservedEditChord kReservedEditChords[] = {
    {'c', true},     {'x', true},     {'v', true},     {'z', true},     {'y', false},    {'a', false},
    {0xff63, false},  // Insert (copy)
    {0xff08, false},  // Backspace (delete a word)
    {0xffff, false},  // Delete
    {0xff51, true},   {0xff52, true},  {0xff53, true}, {0xff54, true},  // the arrows
    {0xff50, true},   {0xff57, true},                                  // Home, End
};

}  // namespace

std::optional<std::string> reserved_key_reason(const pal::KeyChord& chord) {
  const uint32_t mods = chord.mods & pal::kKeyModifiers;
  const bool function_key = chord.keysym >= kReservedF1Keysym && chord.keysym <= kReservedF24Keysym;
  if ((mods & (pal::kKeyControl | pal::kKeyAlt | pal::kKeySuper)) == 0) {
    if (function_key) return std::nullopt;
    return std::string(
        "Ctrl・Alt・Super のどれかと組み合わせてください。文字・数字・Space・Tab・Enter・Esc などは入力に使うキーなので、"
        "単独や Shift との組み合わせでは登録できません（単独で使えるのは F1〜F24 だけです）");
  }
  if ((mods & ~pal::kKeyShift) != pal::kKeyControl) return std::nullopt;
  const bool shift = (mods & pal::kKeyShift) != 0;
  for (const ReservedEditChord& edit : kReservedEditChords) {
    if (edit.keysym == chord.keysym && (!shift || edit.with_shift)) {
      return std::string(
          "コピー・切り取り・貼り付け・取り消し・全選択やカーソル移動など、文字の編集に使うキーなので登録できません");
    }
  }
  return std::nullopt;
}

std::string normalize_accelerator(std::string_view accelerator) {
  std::string out;
  bool first = true;
  for (std::string_view part : split_plus(accelerator)) {
    if (!first) out += '+';
    first = false;
    if (auto word = shortcut_modifier(part)) {
      // "Command" and "Super" keep their own words: both are the Super key.
      const std::string upper = upper_ascii(part);
      if (upper == "COMMAND") {
        out += "Command";
      } else {
        out += word_text(*word);
      }
    } else if (auto key = shortcut_key(part)) {
      out += key->name;
    } else {
      out += part;
    }
  }
  return out;
}

}  // namespace quil::hotkeys
