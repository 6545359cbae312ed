#include "type_mode/shortcut.hpp"

#include <array>
#include <utility>

namespace quil::type_mode {
namespace {

// In this order: the longer names before the names they contain.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKeySymbols = {{
    {"CommandOrControl", "⌘"},
    {"Command", "⌘"},
    {"Meta", "⌘"},
    {"Control", "⌃"},
    {"Ctrl", "⌃"},
    {"Option", "⌥"},
    {"Alt", "⌥"},
    {"Shift", "⇧"},
    {"RCmd", "右⌘"},
    {"LCmd", "左⌘"},
}};

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string current_type_mode_accelerator() { return std::string(kDefaultTypeModeAccelerator); }

std::string format_reminder_payload(std::string_view accelerator) {
  if (accelerator.empty()) return "音声入力はショートカット未設定";
  std::string keys(accelerator);
  for (const auto& [name, symbol] : kKeySymbols) replace_every(keys, name, symbol);
  replace_every(keys, "+", "");
  return keys + " で音声入力";
}

}  // namespace quil::type_mode
