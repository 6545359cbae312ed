#include "pal/platform.hpp"

namespace quil::pal {
namespace {

constexpr const char* kNotYetWired = "not yet wired";
constexpr const char* kHotkeysNeedShell =
    "global hotkeys need the window shell's context; register them through the shell's hotkey service";

}  // namespace

Platform Platform::create() {
  Platform p;
  p.microphone = std::make_unique<LinuxMicrophone>();
  p.system_audio = std::make_unique<LinuxSystemAudio>();
  p.keyboard = std::make_unique<LinuxKeyboard>();
  p.calendar = std::make_unique<LinuxCalendar>();
  p.screen_context = std::make_unique<LinuxScreenContext>();
  p.window = std::make_unique<LinuxWindowManager>();
  p.hotkey = std::make_unique<LinuxHotkey>();
  p.notification = std::make_unique<LinuxNotification>();
  p.secure_storage = std::make_unique<LinuxSecureStorage>();
  return p;
}

// ---- microphone

PalResult<std::vector<MicrophoneDevice>> LinuxMicrophone::list_devices() {
  return std::vector<MicrophoneDevice>{{.id = "default", .name = "Built-in Microphone", .is_default = true}};
}

PalResult<void> LinuxMicrophone::start(std::string_view, AudioCallback) {
  if (active_.exchange(true)) return std::unexpected(PalError::already_active());
  return {};
}

PalResult<void> LinuxMicrophone::stop() {
  if (!active_.exchange(false)) return std::unexpected(PalError::not_active());
  return {};
}

bool LinuxMicrophone::is_active() const { return active_.load(); }

// ---- placeholders

PalResult<std::string> LinuxSystemAudio::start(AudioCallback) {
  return std::unexpected(PalError::not_implemented());
}
PalResult<SystemAudioStop> LinuxSystemAudio::stop() { return std::unexpected(PalError::not_implemented()); }

PalResult<void> LinuxKeyboard::inject_text(std::string_view) { return std::unexpected(PalError::not_implemented()); }
PalResult<void> LinuxKeyboard::paste_via_clipboard(std::string_view) {
  return std::unexpected(PalError::not_implemented());
}

PalResult<std::vector<CalendarEvent>> LinuxCalendar::today_events() {
  return std::unexpected(PalError::platform(kNotYetWired));
}
PalResult<std::optional<CalendarEvent>> LinuxCalendar::next_event() {
  return std::unexpected(PalError::platform(kNotYetWired));
}
PalResult<bool> LinuxCalendar::request_permission() { return std::unexpected(PalError::platform(kNotYetWired)); }

PalResult<ScreenContext> LinuxScreenContext::capture_context() {
  return std::unexpected(PalError::platform(kNotYetWired));
}

PalResult<AppInfo> LinuxWindowManager::active_app() { return std::unexpected(PalError::platform(kNotYetWired)); }

PalResult<std::optional<AppInfo>> LinuxWindowManager::is_meeting_active() {
  if (!detector_ || !detector_()) return std::optional<AppInfo>();
  return std::optional<AppInfo>(AppInfo{.name = "Unknown Meeting App", .pid = 0, .is_meeting = true});
}

PalResult<void> LinuxHotkey::register_hotkey(std::string_view, std::function<void()>) {
  return std::unexpected(PalError::platform(kHotkeysNeedShell));
}
PalResult<void> LinuxHotkey::unregister(std::string_view) {
  return std::unexpected(PalError::platform(kHotkeysNeedShell));
}

// ---- secure storage

PalResult<std::optional<std::string>> LinuxSecureStorage::get(std::string_view name) {
  auto value = manager_.get_key(name);
  if (!value) return std::unexpected(PalError::platform(value.error()));
  return *value;
}

PalResult<void> LinuxSecureStorage::set(std::string_view name, std::string_view value) {
  if (auto stored = manager_.set_key(name, value); !stored) return std::unexpected(PalError::platform(stored.error()));
  return {};
}

PalResult<void> LinuxSecureStorage::remove(std::string_view name) {
  if (auto removed = manager_.delete_key(name); !removed) {
    return std::unexpected(PalError::platform(removed.error()));
  }
  return {};
}

bool LinuxSecureStorage::has(std::string_view name) {
  auto value = manager_.get_key(name);
  return value && value->has_value();
}

}  // namespace quil::pal
