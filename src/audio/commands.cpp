#include "audio/commands.hpp"

#include "audio/auto_stop_optout.hpp"
#include "audio/mic_devices.hpp"
#include "audio/playback.hpp"
#include "audio/preference_accessors.hpp"
#include "audio/recording.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "command/command.hpp"
#include "db/preference_accessors.hpp"
#include "pal/platform.hpp"
#include "preferences/preferences.hpp"
#include "util/json.hpp"

namespace quil::audio {

std::expected<bool, CommandError> get_system_audio_enabled(db::DbState& state) {
  auto prefs = preferences::get_preferences(state);
  if (!prefs) return std::unexpected(prefs.error());
  return prefs->system_audio_enabled;
}

std::expected<void, CommandError> set_system_audio_enabled(db::DbState& state, bool enabled) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  if (auto done = preferences::update_single_preference(**held, "system_audio_enabled", enabled ? "true" : "false"); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

namespace {

// The voice-activity orchestrator's page commands: each runs one operation
// under its lock; a broken lock answers "<command> lock error: {}".
void register_vad_commands(CommandTable& table) {
  struct VadCommand {
    const char* name;
    void (VadOrchestrator::*run)();
  };
  for (const VadCommand& command : {VadCommand{"vad_arm", &VadOrchestrator::arm}, VadCommand{"vad_stop", &VadOrchestrator::stop},
                                    VadCommand{"vad_cancel_re_arm", &VadOrchestrator::cancel_re_arm},
                                    VadCommand{"vad_cancel_countdown", &VadOrchestrator::cancel_countdown}}) {
    table.at_once(command.name, kLive, [command](CallContext& c) -> CommandResult {
      auto held = c.state<VadOrchestratorState>().lock();
      if (!held) return std::unexpected(std::string(command.name) + " lock error: " + held.error().message());
      ((**held).*command.run)();
      return OrderedJson(nullptr);
    });
  }
  table.at_once("vad_get_state", kLive, [](CallContext& c) -> CommandResult {
    auto held = c.state<VadOrchestratorState>().lock();
    if (!held) return std::unexpected("vad_get_state lock error: " + held.error().message());
    return OrderedJson(vad_state_name((*held)->state()));
  });
}

}  // namespace

std::expected<bool, CommandError> virtual_mic_auto_enabled_get(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "lock error: " + held.error().message()});
  auto enabled = audio::get_virtual_mic_auto_enabled(**held);
  if (!enabled) return std::unexpected(enabled.error());
  return *enabled;
}

std::expected<void, CommandError> virtual_mic_auto_enabled_set(db::DbState& state, VirtualMicState& mic, bool enabled) {
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "lock error: " + held.error().message()});
    if (auto stored = audio::set_virtual_mic_auto_enabled(**held, enabled); !stored) return std::unexpected(stored.error());
  }
  if (enabled) return {};
  auto manager = mic.lock();
  if (!manager) return std::unexpected("lock error: " + manager.error().message());
  (*manager)->stop();
  return {};
}

namespace {

void register_virtual_mic_commands(CommandTable& table) {
  table.at_once("virtual_mic_start", kLive, [](CallContext& c) -> CommandResult {
    auto manager = c.state<VirtualMicState>("state").lock();
    if (!manager) return std::unexpected("lock error: " + manager.error().message());
    if (auto started = (*manager)->start(); !started) return std::unexpected(started.error());
    return OrderedJson(nullptr);
  });
  table.at_once("virtual_mic_stop", kLive, [](CallContext& c) -> CommandResult {
    auto manager = c.state<VirtualMicState>("state").lock();
    if (!manager) return std::unexpected("lock error: " + manager.error().message());
    (*manager)->stop();
    return OrderedJson(nullptr);
  });
  table.at_once("virtual_mic_is_running", kLive, [](CallContext& c) -> CommandResult {
    auto manager = c.state<VirtualMicState>("state").lock();
    if (!manager) return std::unexpected("lock error: " + manager.error().message());
    return OrderedJson((*manager)->is_running());
  });
  table.at_once("virtual_mic_auto_enabled_get", kStore, [](CallContext& c) -> CommandResult {
    auto enabled = virtual_mic_auto_enabled_get(c.state<db::DbState>("state"));
    if (!enabled) return std::unexpected(enabled.error());
    return OrderedJson(*enabled);
  });
  table.at_once("virtual_mic_auto_enabled_set", kStore, [](CallContext& c) -> CommandResult {
    auto& state = c.state<db::DbState>("state");
    auto& mic = c.state<VirtualMicState>("vm_state");
    if (auto done = virtual_mic_auto_enabled_set(state, mic, c.arg<bool>("enabled")); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
  table.at_once("get_virtual_mic_enabled", kLive,
                [](CallContext&) -> CommandResult { return OrderedJson(virtual_mic_enabled().load()); });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_recording_commands(table);
  register_vad_commands(table);
  register_mic_device_commands(table);
  register_auto_stop_settings_commands(table);
  register_playback_commands(table);
  register_virtual_mic_commands(table);
  table.at_once("get_system_audio_enabled", kStore, [](CallContext& c) -> CommandResult {
    auto enabled = get_system_audio_enabled(c.state<db::DbState>("state"));
    if (!enabled) return std::unexpected(enabled.error());
    return OrderedJson(*enabled);
  });
  table.at_once("set_system_audio_enabled", kStore | kAudit, [](CallContext& c) -> CommandResult {
    auto& state = c.state<db::DbState>("state");
    if (auto done = set_system_audio_enabled(state, c.arg<bool>("enabled")); !done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
  // Asking the audio server may wait for it: on the task runtime.
  for (const char* name : {"check_system_audio_available", "check_system_audio_permission"}) {
    table.when_done(name, kNothing, [](CallContext&) -> CommandResult { return OrderedJson(sac_check_permission() == 1); });
  }
  // Starting the settings program does not wait for it.
  table.at_once("open_mic_settings", kNothing, [](CallContext& c) -> CommandResult {
    auto opened = c.state<pal::Platform>("platform").launcher->open_sound_settings();
    if (!opened) return std::unexpected(opened.error());
    return OrderedJson(nullptr);
  });
  table.at_once("is_system_audio_capturing", kNothing,
                [](CallContext&) -> CommandResult { return OrderedJson(sac_is_capturing() == 1); });
}

}  // namespace quil::audio
