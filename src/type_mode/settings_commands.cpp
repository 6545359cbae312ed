#include "type_mode/settings_commands.hpp"

#include "command/command.hpp"
#include "command/events.hpp"
#include "hotkeys/hotkeys.hpp"
#include "type_mode/network_latency.hpp"
#include "type_mode/settings.hpp"

namespace quil::type_mode {

void register_settings_commands(CommandTable& table) {
  table.at_once("is_type_mode_active", kNothing, [](CallContext& c) -> CommandResult {
    auto* keys = c.try_state<hotkeys::Hotkeys>();
    return OrderedJson(keys != nullptr && keys->type_mode_held());
  });
  table.at_once("is_voice_ask_active", kNothing, [](CallContext& c) -> CommandResult {
    auto* keys = c.try_state<hotkeys::Hotkeys>();
    return OrderedJson((keys != nullptr && keys->voice_ask_held()) || voice_typing_settings().voice_ask_active.load());
  });
  table.at_once("type_mode_status", kNothing, [](CallContext& c) -> CommandResult {
    auto* source = c.try_state<TypeModeStatusSource>();
    if (source == nullptr || !source->try_active) return OrderedJson(false);
    return OrderedJson(source->try_active().value_or(false));
  });
  table.at_once("start_voice_typing", kNothing, [](CallContext& c) -> CommandResult {
    c.events().emit("type-mode://started", "tray");
    return OrderedJson(nullptr);
  });
  table.when_done("test_network_latency", kNothing, [](CallContext&) -> CommandResult {
    OrderedJson out = OrderedJson::array();
    for (double ms : measure_connect_latency(dictation_stream_target())) out.push_back(ms);
    return out;
  });
}

}  // namespace quil::type_mode
