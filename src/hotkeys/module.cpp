#include "hotkeys/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "hotkeys/commands.hpp"
#include "hotkeys/hotkeys.hpp"
#include "hotkeys/paste.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::hotkeys {
namespace {

using module::StepResult;

StepResult restore_hotkey_bindings(module::StartupContext& c) {
  c.try_state<hotkeys::Hotkeys>()->restore_hotkey_bindings();
  return {};
}
StepResult restore_cmd_hold_binding(module::StartupContext& c) {
  if (auto held = c.db()->lock()) c.try_state<hotkeys::Hotkeys>()->restore_cmd_hold_binding(**held);
  return {};
}
// The Command hold and the fallback keys, then the function keys' tap; a
// desktop without X11 logs why and goes on without them.
StepResult start_keyboard_monitors(module::StartupContext& c) {
  if (!c.platform()->desktop_keyboard) return {};
  auto* keys = c.try_state<hotkeys::Hotkeys>();
  if (auto started = keys->start_key_monitors(); !started) {
    util::logger("quil::app")->warn("cmd_key: key monitors not started: {}", started.error());
  }
  if (auto started = keys->start_event_tap(); !started) util::logger("quil::app")->warn("{}", started.error());
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "hotkeys",
          .commands = {register_commands},
          .needs = {"type_mode"},
          .steps = {{"saved hotkey bindings", {}, restore_hotkey_bindings, module::Phase::Last},
                    {"command-key hold", {"DbState"}, restore_cmd_hold_binding, module::Phase::Last},
                    {"keyboard monitors", {"saved hotkey bindings", "command-key hold"}, start_keyboard_monitors, module::Phase::Last}}};
}

}  // namespace quil::hotkeys
