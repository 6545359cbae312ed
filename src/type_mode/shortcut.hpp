// The keyboard shortcut of voice typing, as the periodic reminder shows it.
//
// There is no global hotkey layer on this desktop yet, so the shortcut is
// the default one; once hotkeys can be bound, current_type_mode_accelerator
// answers the bound one. Thread-safe; cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace quil::type_mode {

// The default accelerator of voice typing (held down to dictate).
inline constexpr std::string_view kDefaultTypeModeAccelerator = "CommandOrControl+Shift+L";

// The accelerator bound to voice typing; empty when none is bound.
std::string current_type_mode_accelerator();

// The reminder text for an accelerator: "音声入力はショートカット未設定"
// for the empty text; otherwise "<keys> で音声入力" with the accelerator's
// names shown as key symbols ("CommandOrControl", "Command" and "Meta" as
// ⌘, "Control" and "Ctrl" as ⌃, "Option" and "Alt" as ⌥, "Shift" as ⇧,
// "RCmd" as 右⌘, "LCmd" as 左⌘) and the "+" signs dropped:
// "CommandOrControl+Shift+L" gives "⌘⇧L で音声入力".
std::string format_reminder_payload(std::string_view accelerator);

}  // namespace quil::type_mode
