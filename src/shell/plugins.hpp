// The shell's plug-in commands for the pages, in the command table under
// their plug-in names:
//   "plugin:shell|open" {path}      opens an http, https, mailto or tel link
//                                   with the user's default handler; any
//                                   other link is refused and nothing starts
//   "plugin:autostart|enable"       starts Quil at login (XDG autostart entry)
//   "plugin:autostart|disable"
//   "plugin:autostart|is_enabled"   → boolean
//   "plugin:dialog|message" {message, title?, kind?, okButtonLabel?, buttons?}
//                                   → "Ok" | "Cancel" | "Yes" | "No"
//   "plugin:dialog|open" {options?: {title?, defaultPath?, multiple?,
//                         directory?, filters?: [{name, extensions}]}}
//                                   → null | path | [paths] (multiple)
//   "plugin:dialog|save" {options?: {title?, defaultPath?, filters?}}
//                                   → null | path
// The launcher and the dialogs come from the managed pal::Platform.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "pal/platform.hpp"
#include "shell/core.hpp"
#include "util/json.hpp"

namespace quil::shell {

void register_plugin_commands(CommandTable& table);

// The login item: $XDG_CONFIG_HOME/autostart/com.quil.desktop.desktop
// ($XDG_CONFIG_HOME only when absolute; else $HOME/.config). Errors when
// neither is usable.
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// One argument of a desktop entry's Exec key: quoted when it holds a
// reserved character, with '"', '`', '$' and '\' escaped inside the quotes,
// '%' doubled, and the string escapes of the key's value applied last.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace quil::shell

namespace quil::shell::cmd {

// The link's scheme is checked before anything starts; null on success.
CommandResult shell_open(pal::Platform& platform, const std::string& path);

// Writes the entry (0600, replaced atomically) whose Exec is the running
// program with no arguments; null on success.
CommandResult autostart_enable();
// Removes the entry; a missing entry is success. Null on success.
CommandResult autostart_disable();
CommandResult autostart_is_enabled();

CommandResult dialog_message(pal::Platform& platform, const pal::MessageDialog& dialog);
CommandResult dialog_open(pal::Platform& platform, const pal::OpenDialog& dialog);
CommandResult dialog_save(pal::Platform& platform, const pal::SaveDialog& dialog);

}  // namespace quil::shell::cmd
