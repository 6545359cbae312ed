// The hotkeys' page commands, over the managed hotkeys::Hotkeys and
// hotkeys::Paster:
//   update_hotkey {target, accelerator} -> the slot object
//   get_hotkey_config                   -> the slot object
//   is_capture_mode_active              -> whether the capture hotkey started the running recording
//   get_cmd_hold_binding                -> {"action","side"}
//   set_cmd_hold_binding {side, action} -> null
//   get_cmd_hold_side                   -> "left" | "right" | "off"
//   set_cmd_hold_side {side}            -> null
//   set_cmd_key_paused {paused}         -> null
//   paste_text {text}                   -> null (pasted at the cursor)
//   check_accessibility_permission      -> whether keys can be sent to other applications (an X11 session)
//   request_accessibility_permission    -> the same; this desktop has nothing to ask for
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::hotkeys {

void register_commands(CommandTable& table);

}  // namespace quil::hotkeys
