#include "hotkeys/commands.hpp"

#include "command/command.hpp"
#include "hotkeys/hotkeys.hpp"
#include "hotkeys/paste.hpp"

namespace quil::hotkeys {
namespace {

CommandResult done_or(const std::expected<void, CommandError>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

}  // namespace

void register_commands(CommandTable& table) {
  // Rebinding stores a row and an audit record.
  table.at_once("update_hotkey", kStore | kAudit, [](CallContext& c) -> CommandResult {
    auto [target, accelerator] = c.args<std::string, std::string>("target", "accelerator");
    return c.state<Hotkeys>().update_hotkey(target, accelerator);
  });
  table.at_once("get_hotkey_config", kNothing,
                [](CallContext& c) -> CommandResult { return c.state<Hotkeys>().hotkey_config(); });
  table.at_once("is_capture_mode_active", kNothing,
                [](CallContext& c) -> CommandResult { return OrderedJson(c.state<Hotkeys>().capture_active()); });
  table.at_once("get_cmd_hold_binding", kStore,
                [](CallContext& c) -> CommandResult { return c.state<Hotkeys>().cmd_hold_binding(); });
  table.at_once("get_cmd_hold_side", kStore,
                [](CallContext& c) -> CommandResult { return OrderedJson(c.state<Hotkeys>().cmd_hold_side()); });
  table.at_once("set_cmd_hold_binding", kStore | kAudit, [](CallContext& c) -> CommandResult {
    auto [side, action] = c.args<std::string, std::string>("side", "action");
    return done_or(c.state<Hotkeys>().set_cmd_hold_binding(side, action));
  });
  table.at_once("set_cmd_hold_side", kStore, [](CallContext& c) -> CommandResult {
    return done_or(c.state<Hotkeys>().set_cmd_hold_side(c.arg<std::string>("side")));
  });
  table.at_once("set_cmd_key_paused", kLive, [](CallContext& c) -> CommandResult {
    c.state<Hotkeys>().set_paused(c.arg<bool>("paused"));
    return OrderedJson(nullptr);
  });
  // Pasting waits for the other application: on a thread of its own.
  table.when_done("paste_text", kNothing, [](CallContext& c) -> CommandResult {
    auto text = c.arg<std::string>("text");
    auto pasted = c.state<Paster>().paste_text_at_cursor(text);
    if (!pasted) return std::unexpected(command_error(pasted.error()));
    return OrderedJson(nullptr);
  });
  for (const char* name : {"check_accessibility_permission", "request_accessibility_permission"}) {
    table.when_done(name, kNothing,
                    [](CallContext& c) -> CommandResult { return OrderedJson(c.state<Paster>().can_send_keys()); });
  }
}

}  // namespace quil::hotkeys
