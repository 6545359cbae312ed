#include "type_mode/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "asr/scribe.hpp"
#include "audio/auto_stop_watchdog.hpp"
#include "audio/capture_manager.hpp"
#include "audio/convert.hpp"
#include "audio/playback.hpp"
#include "audio/recording.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "audio/virtual_mic.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "hotkeys/hotkeys.hpp"
#include "hotkeys/paste.hpp"
#include "pal/audio_system.hpp"
#include "security/commands.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "security/module.hpp"
#include "security/policy.hpp"
#include "security/sync_key.hpp"
#include "type_mode/commands.hpp"
#include "type_mode/front_app_record.hpp"
#include "type_mode/polish.hpp"
#include "type_mode/schema.hpp"
#include "type_mode/screen_context.hpp"
#include "type_mode/session.hpp"
#include "type_mode/session_commands.hpp"
#include "type_mode/settings_commands.hpp"
#include "type_mode/shortcut.hpp"
#include "type_mode/sounds.hpp"
#include "type_mode/system_mute.hpp"
#include "type_mode/voice_ask.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::type_mode {
namespace {

using module::StepResult;

// The voice-typing reminder: first after start-up, then again and again.
constexpr std::chrono::seconds kFirstReminderDelay{600};
constexpr std::chrono::seconds kReminderInterval{21'600};
constexpr std::string_view kReminderEvent = "type-mode://reminder";

// What the hotkeys drive: the floating bar, a meeting recording (as the
// page's toggle does) and voice typing.
hotkeys::HotkeyServices hotkey_services(module::StartupContext& c) {
  module::StartupContext& app = c;
  hotkeys::HotkeyServices services;
  services.show_floating_bar = [&app](std::string_view mode) { return app.show_floating_bar(mode); };
  services.hide_floating_bar = [&app] { return app.hide_floating_bar(); };
  services.toggle_recording = [&app]() -> std::expected<std::optional<std::string>, CommandError> {
    auto* capture = app.try_state<audio::CaptureManagerState>();
    auto* hooks = app.try_state<audio::RecordingHooks>();
    if (capture == nullptr || hooks == nullptr) {
      return std::unexpected(CommandError{ErrorKind::NotConfigured, "CaptureManagerState not managed", "unavailable"});
    }
    audio::RecordingScope scope{*capture, app.try_state<db::DbState>(), app.try_state<audio::VadOrchestratorState>(),
                                app.events(), *hooks, app.try_state<audio::AutoStopState>()};
    auto toggled = audio::toggle_recording(scope);
    if (!toggled) return std::unexpected(toggled.error());
    if (*toggled) return std::optional<std::string>();
    std::optional<std::string> id;
    if (auto held = capture->lock()) id = (*held)->meeting_id();
    return std::optional<std::string>(id.value_or(std::string()));
  };
  services.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  services.events = &app.events();
  services.db = c.db().get();
  auto session = [&app]() { return app.try_state<type_mode::VoiceTypingSession>(); };
  // A dictation from the keys shows the small bar with the running text
  // ("bar" mode of the floating window) until its text is pasted.
  services.type_mode_start = [session, &app]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto started = session()->type_mode_start();
    if (started) {
      if (auto shown = app.show_floating_bar("bar"); !shown) {
        util::logger("quil::app")->warn("show_floating_window(bar) failed: {}", shown.error());
      }
    }
    return started;
  };
  services.type_mode_stop = [session, &app]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto stopped = session()->type_mode_stop();
    if (auto hidden = app.hide_floating_bar(); !hidden) {
      util::logger("quil::app")->warn("hide_floating_bar failed: {}", hidden.error());
    }
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  };
  services.voice_ask_start = [session, &app]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto* paster = app.try_state<hotkeys::Paster>();
    return session()->voice_ask_start([paster]() -> std::expected<std::optional<std::string>, std::string> {
      if (paster == nullptr) return std::optional<std::string>();
      auto selected = paster->get_selected_text();
      if (!selected) return std::unexpected(selected.error().message());
      return *selected;
    });
  };
  services.voice_ask_stop = [session]() -> hotkeys::HotkeyServices::Outcome {
    if (session() == nullptr) return std::unexpected(std::string(type_mode::kTypeModeNotInitialized));
    auto stopped = session()->voice_ask_stop();
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  };
  return services;
}
// What a dictation drives: the microphone, the realtime recogniser with
// the ElevenLabs key, pasting, the language models, the application in
// front, the store and the system sound.
type_mode::SessionServices voice_typing_services(module::StartupContext& c) {
  module::StartupContext& app = c;
  type_mode::SessionServices services;
  services.audio = app.try_state<pal::AudioSystem>();
  services.elevenlabs_key = [&app]() -> std::optional<std::string> {
    auto* keys = app.try_state<security::KeyManagerState>();
    if (keys == nullptr) return std::nullopt;
    auto held = keys->lock();
    if (!held) return std::nullopt;
    return asr::elevenlabs_api_key(**held);
  };
  auto* paster = app.try_state<hotkeys::Paster>();
  services.paste = [paster](std::string_view text) -> std::expected<void, std::string> {
    if (paster == nullptr) return std::unexpected(std::string("pasting is not available"));
    auto pasted = paster->paste_text_at_cursor(text);
    if (!pasted) return std::unexpected(pasted.error().message());
    return {};
  };
  auto* front = app.try_state<type_mode::FrontAppRecord>();
  services.soniox_key = [keys = security::startup_keys(c)] { return asr::soniox_api_key(keys); };
  services.polish = [front, keys = security::startup_keys(c)](std::string_view text) {
    return type_mode::llm_format_text(text, type_mode::PolishServices{.front = front,
                                                                      .capture_screen = [] { return type_mode::capture_screen_base64(); },
                                                                      .keys = &keys});
  };
  services.ask_transform = [keys = security::startup_keys(c)](const std::optional<std::string>& selection, std::string_view instruction) {
    return type_mode::llm_ask_transform(selection, instruction, &keys);
  };
  services.window = c.platform()->active_window.get();
  services.front = front;
  services.events = &app.events();
  services.emit_to = [&app](std::string_view label, const std::string& event, const nlohmann::json& payload) {
    app.emit_to(std::string(label), event, payload);
  };
  services.db = c.db().get();
  services.mute = [](const std::atomic<bool>& running) { type_mode::system_mute().mute(running, {}); };
  services.unmute = [] { type_mode::system_mute().unmute(); };
  if (auto* sounds = app.try_state<type_mode::SoundPlayer>()) {
    services.start_sound = [sounds] { type_mode::play_start_sound(*sounds); };
    services.stop_sound = [sounds] { type_mode::play_stop_sound(*sounds); };
  }
  services.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  services.notify = [&app, platform = c.platform()](std::string_view title, std::string_view body) {
    if (platform->notification == nullptr) return;
    app.spawn([platform, title = std::string(title), body = std::string(body)] {
      (void)platform->notification->send(title, body);
    });
  };
  return services;
}
// The hotkey slots with their default keys, grabbed on the desktop (a
// headless run grabs nothing); pasting into other applications.
StepResult register_global_hotkeys(module::StartupContext& c) {
  auto& keys = c.manage_new<hotkeys::Hotkeys>(hotkey_services(c));
  c.manage_new<hotkeys::Paster>();
  auto& voice_typing = c.manage_new<type_mode::VoiceTypingSession>(voice_typing_services(c));
  c.manage_new<type_mode::TypeModeStatusSource>(
      type_mode::TypeModeStatusSource{[&voice_typing] { return voice_typing.try_active(); }});
  if (!c.platform()->desktop_keyboard) return {};
  if (auto registered = keys.register_hotkeys(); !registered) {
    util::logger("quil::app")->error("failed to register global hotkeys: {}", registered.error());
  }
  return {};
}
// Emits the reminder now, then waits the interval for the next one; the
// shortcut is read afresh each time.
void remind_of_type_mode(module::StartupContext& app, const module::DelayedStart& after) {
  auto* keys = app.try_state<hotkeys::Hotkeys>();
  const std::string accel = keys ? keys->current_type_mode_accelerator() : type_mode::current_type_mode_accelerator();
  app.events().emit(std::string(kReminderEvent), type_mode::format_reminder_payload(accel));
  after(kReminderInterval, [&app, after] { remind_of_type_mode(app, after); });
}
StepResult start_type_mode_reminder(module::StartupContext& c) {
  module::DelayedStart after = c.reminder_after();
  after(kFirstReminderDelay, [&app = c, after] { remind_of_type_mode(app, after); });
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "type_mode",
          .tables = {"dictation_history", "type_sessions", "auto_learn_candidates"},
          .create_tables = create_tables,
          .commands = {register_commands, register_session_commands},
          .steps = {{"global hotkeys", {"capture manager", "secret store", "floating windows", "interrupted recordings"}, register_global_hotkeys, module::Phase::Last},
                    {"voice-typing reminder", {"capture manager", "tray"}, start_type_mode_reminder, module::Phase::Last}},
          .settings = {"dictionary_learning_level"}};
}

}  // namespace quil::type_mode
